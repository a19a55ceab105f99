// Node: the main object of VeltoNode, composed of its parts.
//
//   JobReporter  statuses, results, markers and the re-send of results
//   JobRunner    the job table, process operations, running and cancelling
//   HostHub      the host agents' listener and the list of connected hosts
//   ServerLink   the connection to the server, its timer and line dispatch
//
// One Node per process, created by main and never destroyed: the parts'
// threads refer to it until the process ends. `cfg`, `id`, `hardware` and
// `timings` are written by Init (or a test) before any part starts and are
// read-only afterwards; the parts refer to them. Every part owns its own
// state and lock.
#ifndef VELTO_NODE_NODE_H_
#define VELTO_NODE_NODE_H_

#include <memory>
#include <string>
#include <string_view>

#include "node/config.h"
#include "node/hub/host_hub.h"
#include "node/jobs/job_reporter.h"
#include "node/jobs/job_runner.h"
#include "node/link/line_sender.h"
#include "node/link/server_link.h"
#include "node/register.h"

namespace node {

class Node {
 public:
  Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Config cfg;
  // Node identifier: equal to hardware.Address.
  std::string id;
  Register hardware;
  LinkTimings timings;

  // Loads the configuration from config_file, sets up the log and builds
  // the registration record.
  void Init(const std::string& config_file);

  // Starts the host hub (refusing hosts until the server permits work).
  [[nodiscard]] base::Status StartHub() { return hub_.Start(); }
  // Makes the first connection to the server and starts its timer; the
  // error of a bad TLS setting (naming it), when nothing is started.
  [[nodiscard]] base::Status ConnectToServer() { return link_.Connect(); }

  JobReporter& reporter() { return reporter_; }
  JobRunner& jobs() { return runner_; }
  HostHub& hub() { return hub_; }
  ServerLink& link() { return link_; }

  // The events of the line protocol, forwarded to the part that owns them.
  void onServerLine(const std::string& line) { link_.onServerLine(line); }
  void inEventNewJob(LineSender& client, const std::string& line) {
    runner_.inEventNewJob(client, line);
  }
  void inEventCancelJob(LineSender& client, const std::string& job_id) {
    runner_.inEventCancelJob(client, job_id);
  }
  void outSendJobResult(LineSender& client, const std::string& f, const std::string& root,
                        const std::string& job_id) {
    runner_.FinishJob(client, f, root, job_id);
  }
  std::unique_ptr<RunningReport> backgroundSenderJob(LineSender& client, const std::string& job_id,
                                                     std::string_view status,
                                                     std::string_view code) {
    return reporter_.backgroundSenderJob(client, job_id, status, code);
  }
  void SendToHosts(const std::string& host_uid, const std::string& message) {
    hub_.SendToHosts(host_uid, message);
  }
  void CloseHosts() { hub_.CloseHosts(); }

 private:
  // Declared after the settings they refer to, and in dependency order.
  JobReporter reporter_;
  JobRunner runner_;
  HostHub hub_;
  ServerLink link_;
};

}  // namespace node

#endif  // VELTO_NODE_NODE_H_
