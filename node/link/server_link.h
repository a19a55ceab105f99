// The node's link to VeltoServer. ServerLink owns the TCP client, the
// keep-alive and reconnect timer and the LineSender every part writes to
// the server through; after each connect it registers and has the reporter
// re-send undelivered results, and it dispatches every line from the server
// to the hub, the job runner and the account update. ClientSender adapts the
// TCPClient to a LineSender; ReadInbound decides what a line asks for.
//
// Ownership: the configuration, identifier, registration record and timings
// belong to the Node and are read-only once the node runs; the hub, runner
// and reporter must outlive the link.
//
// Threads: Connect once; the callbacks run on the client's threads and the
// timer on its own. The sender is swapped under the link's lock and used
// outside it. ClientSender is as thread-safe as TCPClient::Send: any thread.
#ifndef VELTO_NODE_LINK_SERVER_LINK_H_
#define VELTO_NODE_LINK_SERVER_LINK_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/mutex.h"
#include "lib/tcp_client.h"
#include "node/config.h"
#include "node/hub/host_hub.h"
#include "node/jobs/job_reporter.h"
#include "node/jobs/job_runner.h"
#include "node/link/line_sender.h"
#include "node/register.h"

namespace node {

// Unacknowledged data this old ends the link (TCP_USER_TIMEOUT): with the
// keep-alive line every 15 s a dead link is noticed about when the server
// gives up on it (20 s after the last line).
inline constexpr std::chrono::milliseconds kLinkUserTimeout{10000};
// How long a result may wait for the server's acknowledgement: past the
// user timeout a dead link has ended the wait already.
inline constexpr std::chrono::milliseconds kAcknowledgeBound{20000};

class ClientSender : public LineSender {
 public:
  explicit ClientSender(std::shared_ptr<lib::TCPClient> client) : client_(std::move(client)) {}
  base::Status Send(std::string_view line) override { return client_->Send(line); }
  base::Status SendAcknowledged(std::string_view line) override {
    return client_->SendAcknowledged(line, kAcknowledgeBound);
  }

 private:
  std::shared_ptr<lib::TCPClient> client_;
};

// What one line from the server asks of the node, in the order it is acted
// on. A line for another node (or not JSON) asks for nothing; a frame line
// asks for nothing else.
struct InboundLine {
  bool for_this_node = false;
  bool is_frame = false;
  // The host's message cut out of a frame line (empty when dropped).
  std::optional<std::string> host_message;
  bool permission = false;               // Message.status.is_lock
  bool job_notice = false;               // Message.status.is_new_job
  std::optional<std::string> cancel_id;  // Message.status.job_cancel
  bool new_job = false;                  // Message.job.id
  bool users_groups = false;             // Message.update_users_groups
};

InboundLine ReadInbound(const std::string& line, const std::string& node_id);

class ServerLink {
 public:
  ServerLink(const Config& cfg, const std::string& node_id, const Register& hardware,
             const LinkTimings& timings, HostHub* hub, JobRunner* runner,
             const JobReporter* reporter)
      : cfg_(cfg),
        id_(node_id),
        hardware_(hardware),
        timings_(timings),
        hub_(*hub),
        runner_(*runner),
        reporter_(*reporter) {}
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // Sets up the client (with TLS when VeltoTLSCert is set), makes the first
  // connection and starts the keep-alive and reconnect timer. Once per
  // link. A bad TLS setting is returned, naming it, and nothing starts.
  [[nodiscard]] base::Status Connect() EXCLUDES(mu_);

  // Where lines to the server go: null before Connect.
  std::shared_ptr<LineSender> Sender() const EXCLUDES(mu_);
  // Tests write the link's lines somewhere else.
  void SetSender(std::shared_ptr<LineSender> sender) EXCLUDES(mu_);

  // Address check and dispatch of one line from the server.
  void onServerLine(const std::string& line);

 private:
  void keepAliveTick();
  // One connection attempt; the first failure of a run is logged with its
  // reason (an unreachable server and one whose certificate does not
  // verify alike), the rest of the run silently.
  void TryConnect();
  void onServerConnect();
  void onServerClosed(lib::TCPClient& client);
  void inEventRegistrationStatus(LineSender& client, const std::string& line);

  const Config& cfg_;
  const std::string& id_;
  const Register& hardware_;
  const LinkTimings& timings_;
  HostHub& hub_;
  JobRunner& runner_;
  const JobReporter& reporter_;
  // Set once by Connect, before its callbacks and timer run.
  std::shared_ptr<lib::TCPClient> client_;
  // Used by Connect and then only by the timer thread it starts.
  bool connect_failing_ = false;

  mutable base::Mutex mu_;
  std::shared_ptr<LineSender> sender_ GUARDED_BY(mu_);
};

}  // namespace node

#endif  // VELTO_NODE_LINK_SERVER_LINK_H_
