#include "lib/tcp_server.h"

namespace lib {

std::mutex& TransportLock() {
  static std::mutex mu;
  return mu;
}

struct TCPServer::Shared {};

base::Result<long> RaiseFileLimit() { return 0L; }
base::Status SpawnDetached(std::function<void()>, size_t) { return base::Status::Error("todo"); }
TCPConn::TCPConn(base::UniqueFd fd) : fd_(std::move(fd)) {}
void TCPConn::SetReadDeadline(Clock::time_point) {}
void TCPConn::SetReadDeadlineIn(std::chrono::milliseconds) {}
base::Status TCPConn::Write(std::string_view) { return base::Status::Error("todo"); }
base::Status TCPConn::Close() { return base::Status::Ok(); }
base::Status TCPConn::ReadLine(std::string&) { return base::Status::Error("todo"); }
TCPServer::TCPServer(std::string address) : address_(std::move(address)) {}
TCPServer::~TCPServer() = default;
void TCPServer::OnNewTCPClientInfo(ConnectCallback) {}
void TCPServer::OnNewMessage(MessageCallback) {}
void TCPServer::OnTCPClientInfoConnectionClosed(CloseCallback) {}
void TCPServer::SetThreadStackSize(size_t) {}
void TCPServer::Start() {}
void TCPServer::SetAccept(bool) {}
bool TCPServer::Accept() const { return false; }
base::Status TCPServer::Bind() { return base::Status::Error("todo"); }
int TCPServer::Port() const { return 0; }
void TCPServer::Listen() {}
void TCPServer::Stop() {}

}  // namespace lib
