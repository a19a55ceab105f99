// The node channel: the listener every node agent keeps one connection to.
// Each line of 5 bytes or more is decoded only as far as its envelope
// (ParseMessage), the connection learns its node identifier from the node's
// own first message, and the line goes unchanged, base64-encoded, to the
// web application's gate. A connection's end is announced to the gate with
// a synthetic "disconnect" message, unless TLS refused it before its first
// line.
//
// Ownership: NodeChannel owns its listener; the configuration and the node
// registry belong to the Server and outlive the channel.
//
// Threads: the callbacks run on each connection's own thread and keep no
// state of their own beyond the registry's, which locks for itself.
// ParseMessage is stateless.
#ifndef VELTO_SERVER_CHANNELS_NODE_CHANNEL_H_
#define VELTO_SERVER_CHANNELS_NODE_CHANNEL_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/mutex.h"
#include "lib/base/status.h"
#include "lib/tcp_server.h"
#include "server/channels/node_registry.h"
#include "server/config.h"

namespace server {

struct messageFromNode;

// Set for the gate to the certificate identity of a TLS connection's node.
inline constexpr std::string_view kPeerIdVariable = "VELTO_PEER_ID";

class NodeChannel {
 public:
  // `cfg` and `registry` must outlive the channel.
  NodeChannel(const Config& cfg, NodeRegistry* registry) : cfg_(cfg), registry_(*registry) {}
  NodeChannel(const NodeChannel&) = delete;
  NodeChannel& operator=(const NodeChannel&) = delete;

  // Raises the descriptor limit, sets up the listener on VeltoServerListen
  // (with TLS as VeltoTLS says), binds it and starts its accept loop on a
  // thread of its own; returns at once. A bad TLS setting (the error names
  // it) or a socket that cannot be opened is returned, and nothing runs.
  // The accept thread refers to the channel, which must then live on.
  [[nodiscard]] base::Status Start();
  // The bound port, 0 until the listener is up.
  int Port() const { return listener_ ? listener_->Port() : 0; }

  // The first step of the server's stop: takes no more node connections
  // and hands no more lines or notices to the gate, then waits until the
  // gate calls under way have ended, or until `deadline`. False when some
  // were still running then. Safe from any thread; once only.
  bool Stop(std::chrono::steady_clock::time_point deadline) EXCLUDES(gate_mu_);

 private:
  void OnConnect(const lib::ClientPtr& c);
  void OnLine(const lib::ClientPtr& c, const std::string& line);
  void OnClosed(const lib::ClientPtr& c);
  // The gate call for one node line or disconnect notice of `c`, with
  // VELTO_PEER_ID set to its certificate's identity on a TLS connection.
  void HandToGate(const lib::ClientPtr& c, const std::string& text) EXCLUDES(gate_mu_);
  // On a TLS connection: false (after logging why) when the line speaks
  // for another identity than the certificate's; an identifying message
  // for another identity also closes the connection.
  bool SpeaksForItself(const lib::ClientPtr& c, const messageFromNode& msg);

  const Config& cfg_;
  NodeRegistry& registry_;
  std::unique_ptr<lib::TCPServer> listener_;  // set by Start

  // Gate calls under way, so that a stop can let them end before it marks
  // every host offline: a call ending after that would mark its host online
  // again.
  base::Mutex gate_mu_;
  base::CondVar gate_idle_{&gate_mu_};
  bool stopping_ GUARDED_BY(gate_mu_) = false;
  int gate_calls_ GUARDED_BY(gate_mu_) = 0;
};

// The envelope of one node line.
struct messageFromNode {
  std::string Address;
  // The outer object's "Address", before a frame is decoded over it.
  std::string EnvelopeAddress;
  bool IsNode = false;
  struct {
    std::string Action;
    std::string Ip;
    struct {
      struct {
        std::string hostname;
      } node;
    } info;
  } Message;
  // "Frame", a host agent's object, is decoded over the envelope by
  // ParseMessage and not kept.
};

// Decodes `message` into `out`. Unknown keys are ignored; a value of the
// wrong JSON type, text that is not JSON and a top level that is not an
// object (the literal null included) fail. A frame's object is decoded over
// the envelope (keys it has replace the envelope's); when that fails the
// envelope's values stay. IsNode is set for lines without a frame.
base::Status ParseMessage(std::string_view message, messageFromNode& out);

// The notice handed to the gate when a node connection ends.
std::string DisconnectNotice(const std::string& uid);

// Read deadline after every node line: 20 s. Tests shorten it with
// VELTO_NODE_LINE_DEADLINE_MS.
std::chrono::milliseconds NodeLineDeadline();

}  // namespace server

#endif  // VELTO_SERVER_CHANNELS_NODE_CHANNEL_H_
