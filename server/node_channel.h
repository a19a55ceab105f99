// The node channel: the listener every node agent keeps one connection to.
// Each line of 5 bytes or more is decoded only as far as its envelope
// (ParseMessage), the connection learns its node identifier from the node's
// own first message, and the line goes unchanged, base64-encoded, to the
// web application's gate. A connection's end is announced to the gate with
// a synthetic "disconnect" message.
//
// Threads: the callbacks run on the connection's own thread; Server::nodes
// and the Uid of its entries are touched only under Server::nodes_mu, and no
// I/O happens while it is held. ParseMessage is stateless.
#ifndef VELTO_SERVER_NODE_CHANNEL_H_
#define VELTO_SERVER_NODE_CHANNEL_H_

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/status.h"

namespace server {

// The envelope of one node line.
struct messageFromNode {
  std::string Address;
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

#endif  // VELTO_SERVER_NODE_CHANNEL_H_
