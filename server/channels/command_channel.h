// The command channel: the web application's local connection. Every line
// is acknowledged with "all_ok\n", then forwarded unchanged to the first
// node whose identifier equals its "Address", or else taken as one of the
// gate jobs (velto check, host SSH, host VNC) and run to completion with the
// gate's output in a per-job log file.
//
// Ownership: CommandChannel owns its listener; the configuration and the
// node registry belong to the Server and outlive the channel.
//
// Threads: the callbacks run on the command connection's own thread, which
// also waits for the job it starts; routed lines are written by the
// channel's NodeForwarder, outside the registry's lock. The job helpers are
// stateless.
#ifndef VELTO_SERVER_CHANNELS_COMMAND_CHANNEL_H_
#define VELTO_SERVER_CHANNELS_COMMAND_CHANNEL_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tcp_server.h"
#include "server/channels/node_forwarder.h"
#include "server/channels/node_registry.h"
#include "server/config.h"

namespace server {

inline constexpr std::string_view kCommandAck = "all_ok\n";

// What one command line asks for besides routing.
struct GateJob {
  std::vector<std::string> args;        // gate arguments, in order
  std::string log_name;                 // file name inside the job log directory
  std::optional<std::string> announce;  // log line written before the run
};

// What the channel does with one command line, read from it once.
struct CommandPlan {
  // Its top-level "Address" when that is a string: the node to forward to.
  std::optional<std::string> address;
  // The first job of the job table whose keys are all present with their
  // JSON types; it runs only when no node takes the line. A job whose token
  // holds "/" comes with an empty log_name: it must not run.
  std::optional<GateJob> job;
};

CommandPlan PlanCommand(std::string_view line);

// Directory of the job logs: /www/veltos/var/log (moved by VELTO_WWW_ROOT
// in tests).
std::string JobLogDir();

class CommandChannel {
 public:
  // `cfg` and `registry` must outlive the channel.
  CommandChannel(const Config& cfg, const NodeRegistry* registry)
      : cfg_(cfg), registry_(*registry) {}
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // Sets up the listener on VeltoCommandListen ("host:port", or
  // "unix:/path" for a socket file open to VeltoCommandGroup), binds it and
  // starts its accept loop on a thread of its own; returns at once. An
  // unknown group or a socket that cannot be opened is returned, and
  // nothing runs. The accept thread refers to the channel, which must then
  // live on.
  [[nodiscard]] base::Status Start();
  // Closes the listener (a Unix socket's file goes with it), then lets the
  // routed lines still queued reach their nodes (bounded).
  void Stop();
  // The bound port, 0 until the listener is up.
  int Port() const { return listener_ ? listener_->Port() : 0; }

 private:
  // Lanes of the forwarder: enough that the writes to thousands of nodes
  // keep up with one command connection.
  static constexpr size_t kForwardLanes = 4;
  // How long a stop waits for the queued lines to be written.
  static constexpr std::chrono::seconds kDrainBound{5};

  void OnLine(const lib::ClientPtr& c, const std::string& line);

  const Config& cfg_;
  const NodeRegistry& registry_;
  NodeForwarder forwarder_{&registry_, kForwardLanes};
  std::unique_ptr<lib::TCPServer> listener_;  // set by Start
};

}  // namespace server

#endif  // VELTO_SERVER_CHANNELS_COMMAND_CHANNEL_H_
