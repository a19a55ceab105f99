// VeltoServer's one process object and its start-up.
//
// Server owns the configuration, the node registry and the two channels
// (node and command), and with them their lifetimes: the channels refer to
// the configuration and the registry, so the Server is created once and
// never destroyed while their threads run. The configuration is written
// only by Init (or a test) before the channels start, and is read-only
// afterwards. The registry locks for itself.
#ifndef VELTO_SERVER_SERVER_H_
#define VELTO_SERVER_SERVER_H_

#include <chrono>
#include <memory>
#include <string>

#include "server/channels/command_channel.h"
#include "server/channels/node_channel.h"
#include "server/channels/node_registry.h"
#include "server/config.h"

namespace server {

// How long the program lets a log entry wait in memory: a stream of entries
// (two for every routed line) is written in batches instead of one write
// each.
inline constexpr std::chrono::milliseconds kLogFlushDelay{50};

class Server {
 public:
  Config cfg;

  // Loads `config_file` into cfg and moves logging to cfg.LogFileName.
  void Init(const std::string& config_file);

  // Start the node channel and the command channel; both return at once,
  // with the error of a bad setting or a socket that cannot be opened.
  [[nodiscard]] base::Status StartTCPServer();
  [[nodiscard]] base::Status StartCommandServer();
  // Closes the command channel's listener (removing a Unix socket's file).
  void StopCommandServer();
  // Takes no more node connections and hands no more node lines to the
  // gate, then lets the gate calls under way end, at most `bound`; false
  // when some were still running then.
  bool StopNodeChannel(std::chrono::milliseconds bound);

  NodeRegistry& nodes() { return registry_; }
  // Bound ports, 0 until the channel's listener is up.
  int NodePort() const { return node_channel_ ? node_channel_->Port() : 0; }
  int CommandPort() const { return command_channel_ ? command_channel_->Port() : 0; }

 private:
  NodeRegistry registry_;
  std::unique_ptr<NodeChannel> node_channel_;
  std::unique_ptr<CommandChannel> command_channel_;
};

// The whole life of the process: version query, database step, Init,
// listeners, stop thread, heartbeat. Returns only the exit status of the
// version query; every other end is an exit of the process.
int RunServer(int argc, char** argv);

}  // namespace server

#endif  // VELTO_SERVER_SERVER_H_
