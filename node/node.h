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

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/status.h"
#include "lib/tcp_client.h"
#include "lib/tcp_server.h"
#include "node/config.h"
#include "node/job_results.h"
#include "node/line_sender.h"
#include "node/pty_process.h"
#include "node/register.h"

namespace node {

struct Node {
  Config cfg;
  std::shared_ptr<lib::TCPServer> hub;
  std::shared_ptr<lib::TCPClient> server;
  // Connected host agents in order of connection (guarded by mu).
  std::vector<lib::ClientPtr> hosts;
  // Node identifier: equal to hardware.Address.
  std::string id;
  Register hardware;
  // Job identifier -> launcher process number (guarded by mu).
  std::map<std::string, int> job;
  std::mutex mu;

  // Loads the configuration from config_file, sets up the log and builds
  // the registration record.
  void Init(const std::string& config_file);

  // Read deadline a host gets after each of its lines; tests shorten it.
  std::chrono::milliseconds host_line_deadline{std::chrono::seconds(180)};

  // Host hub (hub.cc): creates the listener, refusing hosts, and starts its
  // accept loop on a thread of its own.
  void StartHub();
  // Sends the host disconnect frame for host_uid; the error is logged and
  // returned.
  base::Status outHostDisconnect(LineSender& client, const std::string& host_uid);
  // A host's line wrapped as a host frame (without the line feeds).
  std::string HostFrame(std::string_view host_line) const;
  // Writes `message` plus a line feed to every host whose identifier is
  // host_uid, in list order, logging each delivery; write errors ignored.
  void SendToHosts(const std::string& host_uid, const std::string& message);
  // Closes every host connection and empties `hosts`.
  void CloseHosts();

  // ---- Server link, jobs and their results (server_link.cc, jobs.cc,
  // job_results.cc).
  // The link as the job handlers write to it; set by ConnectToServer.
  std::shared_ptr<LineSender> link;
  LinkTimings timings;
  std::shared_ptr<ProcessOps> procs = SystemProcessOps();

  // Sets up the server link, makes the first connection and starts the
  // keep-alive and reconnect timer.
  void ConnectToServer();
  void keepAliveTick();
  void onServerConnect();
  void onServerClosed(lib::TCPClient& client);
  // Address check and dispatch of one line from the server.
  void onServerLine(const std::string& line);
  void inEventRegistrationStatus(LineSender& client, const std::string& line);
  void outEventGetJob(LineSender& client);
  // Runs one job to its end; returns once its result has been sent.
  void inEventNewJob(LineSender& client, const std::string& line);
  void inEventCancelJob(LineSender& client, const std::string& job_id);
  // False, with a log line, for an identifier unfit to be a file name.
  bool checkJobId(const std::string& job_id);
  void outEventStatusJob(LineSender& client, const std::string& job_id,
                         std::string_view status, const std::string& params);
  base::Status outEventResultJob(LineSender& client, const std::string& job_id,
                                 std::string_view status, const std::string& result,
                                 const std::string& code);
  // Marks job `job_id` (files f.*) finished, sends its result, marks it
  // delivered, pauses and asks for the next job.
  void outSendJobResult(LineSender& client, const std::string& f, const std::string& root,
                        const std::string& job_id);
  // The running report of a job, ticking until the returned object stops.
  std::unique_ptr<RunningReport> backgroundSenderJob(LineSender& client,
                                                     const std::string& job_id,
                                                     std::string_view status,
                                                     std::string_view code);
  std::string RunDir() const;

 private:
  void onHostConnected(const lib::ClientPtr& c);
  void onHostMessage(const lib::ClientPtr& c, const std::string& line);
  void onHostClosed(const lib::ClientPtr& c);
};

}  // namespace node

#endif  // VELTO_NODE_NODE_H_
