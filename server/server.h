// VeltoServer's one process object and its start-up.
//
// Server owns the configuration and the two listeners. The configuration is
// written only by Init on the main thread, before the listeners start, and
// is read-only afterwards. `nodes` (and the Uid of every entry) is shared by
// the node connection threads and the command connection threads and is
// guarded by `nodes_mu`; no I/O happens while holding it.
//
// The listeners are set up by StartTCPServer (node channel, defined in
// node_channel.cc) and StartCommandServer (command channel, defined in
// command_channel.cc); both return at once.
#ifndef VELTO_SERVER_SERVER_H_
#define VELTO_SERVER_SERVER_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/tcp_server.h"
#include "server/config.h"

namespace server {

class Server {
 public:
  Config cfg;
  std::unique_ptr<lib::TCPServer> root;  // node listener
  std::mutex nodes_mu;
  std::vector<lib::ClientPtr> nodes;     // in connection order; guarded by nodes_mu
  std::unique_ptr<lib::TCPServer> command;  // command listener

  // Loads `config_file` into cfg and moves logging to cfg.LogFileName.
  void Init(const std::string& config_file);

  void StartTCPServer();
  void StartCommandServer();

  // The gate call for one node line or disconnect notice (base64 text).
  void SendToPHP(const std::string& base64_message);
};

// The whole life of the process: version query, database step, Init,
// listeners, stop thread, heartbeat. Returns only the exit status of the
// version query; every other end is an exit of the process.
int RunServer(int argc, char** argv);

}  // namespace server

#endif  // VELTO_SERVER_SERVER_H_
