#include "lib/tcp_client.h"

namespace lib {

TCPClient::~TCPClient() {}
void TCPClient::Init(std::string server_address, int timeout_seconds) {
  address_ = std::move(server_address);
  timeout_ = std::chrono::seconds(timeout_seconds);
}
void TCPClient::OnNewMessage(MessageCallback cb) { on_message_ = std::move(cb); }
void TCPClient::OnTCPClientConnect(ConnectCallback cb) { on_connect_ = std::move(cb); }
void TCPClient::OnTCPClientConnectionClosed(CloseCallback cb) { on_close_ = std::move(cb); }
base::Status TCPClient::Connect() { return base::Status::Error("todo"); }
base::Status TCPClient::Send(std::string_view) { return base::Status::Error("todo"); }
base::Status TCPClient::SendNoWait(std::string_view) { return base::Status::Error("todo"); }
bool TCPClient::IsOnline() const { return false; }
void TCPClient::SetOnline(bool) {}
base::Status TCPClient::Close() { return base::Status::Ok(); }

}  // namespace lib
