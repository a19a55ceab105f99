// Node: the main object of VeltoNode.
//
// One Node per process, created by main and never destroyed. `cfg`, `id`
// and `hardware` are written by Init() before any other thread starts and
// only read afterwards. `hosts` and `job` are shared by the hub's reader
// threads, the inbound-line threads and the job threads: both are guarded by
// `mu`, and no I/O is done while holding it (copy the entries, then write).
// `hub` and `server` are set once at start (StartHub, ConnectToServer).
#ifndef VELTO_NODE_NODE_H_
#define VELTO_NODE_NODE_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/status.h"
#include "node/config.h"
#include "node/register.h"

namespace lib {
class TCPServer;
class TCPClient;
class TCPClientInfo;
}  // namespace lib

namespace node {

struct Node {
  Config cfg;
  std::shared_ptr<lib::TCPServer> hub;
  std::shared_ptr<lib::TCPClient> server;
  // Connected host agents in order of connection (guarded by mu).
  std::vector<std::shared_ptr<lib::TCPClientInfo>> hosts;
  // Node identifier: equal to hardware.Address.
  std::string id;
  Register hardware;
  // Job identifier -> launcher process number (guarded by mu).
  std::map<std::string, int> job;
  std::mutex mu;

  // Loads the configuration from config_file, sets up the log and builds
  // the registration record.
  void Init(const std::string& config_file);

  // Host hub (hub.cc): creates the listener, refusing hosts, and starts its
  // accept loop on a thread of its own.
  void StartHub();
  // Sends the host disconnect frame for host_uid.
  base::Status outHostDisconnect(lib::TCPClient& client, const std::string& host_uid);
  // Wraps a host's line as a host frame for the server.
  std::string HostFrame(const std::string& host_line) const;
};

}  // namespace node

#endif  // VELTO_NODE_NODE_H_
