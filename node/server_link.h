// The node's link to VeltoServer: ClientSender adapts the TCPClient to the
// LineSender that the job handlers write to. The link operations
// themselves (ConnectToServer, the three callbacks, the keep-alive timer,
// the inbound dispatch, inEventRegistrationStatus, outEventGetJob) are Node
// members, declared in node.h and defined in server_link.cc.
//
// ClientSender is as thread-safe as TCPClient::Send: any thread.
#ifndef VELTO_NODE_SERVER_LINK_H_
#define VELTO_NODE_SERVER_LINK_H_

#include <memory>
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

}  // namespace node

#endif  // VELTO_NODE_SERVER_LINK_H_
