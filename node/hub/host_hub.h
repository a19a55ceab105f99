// HostHub: the listener host agents connect to while the web application
// permits the node to work. A host is known by the "Address" of its first
// "register" line; its lines go up to the server as host frames, frames
// for it come down through SendToHosts, and a disconnect notice goes up
// when it leaves.
//
// Ownership: the hub owns its listener and the list of connected hosts
// (with each host's identifier) under its own lock. The configuration and
// node identifier belong to the Node and are read-only once the node runs;
// the up-link lookup must outlive the hub.
//
// Threads: Start once, before the server link exists; every other method is
// safe from any thread. The callbacks run on each host's own thread; no I/O
// happens under the lock.
#ifndef VELTO_NODE_HUB_HOST_HUB_H_
#define VELTO_NODE_HUB_HOST_HUB_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/status.h"
#include "lib/tcp_server.h"
#include "node/config.h"
#include "node/link/line_sender.h"

namespace node {

class HostHub {
 public:
  // The server link as it is now, or null before there is one.
  using Uplink = std::function<std::shared_ptr<LineSender>()>;

  HostHub(const Config& cfg, const std::string& node_id, Uplink uplink)
      : cfg_(cfg), id_(node_id), uplink_(std::move(uplink)) {}
  HostHub(const HostHub&) = delete;
  HostHub& operator=(const HostHub&) = delete;

  // Read deadline a host gets after each of its lines; before Start.
  void set_host_line_deadline(std::chrono::milliseconds d) { host_line_deadline_ = d; }

  // Creates and binds the listener, refusing hosts, and starts its accept
  // loop on a thread of its own; the error of a socket that cannot be
  // opened is returned and nothing runs.
  [[nodiscard]] base::Status Start();
  // Whether hosts are taken now; false before Start.
  void SetAccept(bool accept);
  bool Accept() const;
  // The bound port, 0 before the listener is up.
  int Port() const;

  // Sends the host disconnect frame for host_uid; the error is logged and
  // returned.
  base::Status outHostDisconnect(LineSender& client, const std::string& host_uid) const;
  // A host's line wrapped as a host frame (without the line feeds).
  std::string HostFrame(std::string_view host_line) const;
  // Writes `message` plus a line feed to every host whose identifier is
  // host_uid, in list order, logging each delivery; write errors ignored.
  void SendToHosts(const std::string& host_uid, const std::string& message) EXCLUDES(mu_);
  // Closes every host connection and empties the list.
  void CloseHosts() EXCLUDES(mu_);
  size_t HostCount() const EXCLUDES(mu_);

 private:
  void onHostConnected(const lib::ClientPtr& c) EXCLUDES(mu_);
  void onHostMessage(const lib::ClientPtr& c, const std::string& line) EXCLUDES(mu_);
  void onHostClosed(const lib::ClientPtr& c) EXCLUDES(mu_);

  const Config& cfg_;
  const std::string& id_;
  const Uplink uplink_;
  std::chrono::milliseconds host_line_deadline_{std::chrono::seconds(180)};
  // Set once by Start, before any other thread uses the hub.
  std::shared_ptr<lib::TCPServer> listener_;

  mutable base::Mutex mu_;
  // Connected hosts in order of connection.
  std::vector<lib::ClientPtr> hosts_ GUARDED_BY(mu_);
  // Each host's identifier, from its "register" line until its connection
  // ends (kept past CloseHosts, so that the disconnect notice names it).
  std::unordered_map<const lib::TCPClientInfo*, std::string> uids_ GUARDED_BY(mu_);
};

}  // namespace node

#endif  // VELTO_NODE_HUB_HOST_HUB_H_
