// The node's link to VeltoServer: ClientSender adapts the TCPClient to the
// LineSender that the job handlers write to, and ReadInbound decides what a
// line from the server asks for. The link operations
// themselves (ConnectToServer, the three callbacks, the keep-alive timer,
// the inbound dispatch, inEventRegistrationStatus, outEventGetJob) are Node
// members, declared in node.h and defined in server_link.cc.
//
// ClientSender is as thread-safe as TCPClient::Send: any thread.
#ifndef VELTO_NODE_SERVER_LINK_H_
#define VELTO_NODE_SERVER_LINK_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/tcp_client.h"
#include "node/line_sender.h"

namespace node {

class ClientSender : public LineSender {
 public:
  explicit ClientSender(std::shared_ptr<lib::TCPClient> client) : client_(std::move(client)) {}
  base::Status Send(std::string_view line) override { return client_->Send(line); }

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
  bool permission = false;  // Message.status.is_lock
  bool job_notice = false;  // Message.status.is_new_job
  std::optional<std::string> cancel_id;  // Message.status.job_cancel
  bool new_job = false;                  // Message.job.id
  bool users_groups = false;             // Message.update_users_groups
};

InboundLine ReadInbound(const std::string& line, const std::string& node_id);

}  // namespace node

#endif  // VELTO_NODE_SERVER_LINK_H_
