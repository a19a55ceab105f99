#include "lib/tcp_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/host_port.h"
#include "lib/base/syscall.h"
#include "lib/log.h"

namespace lib {
namespace {

// Non-blocking connect to one resolved address, waiting until `deadline`.
base::Result<base::UniqueFd> DialOne(const addrinfo* ai,
                                     std::chrono::steady_clock::time_point deadline) {
  base::UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Status::FromErrno("socket", errno);
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return base::Status::FromErrno("connect", errno);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Status::Error("i/o timeout");
      pollfd pfd{fd.get(), POLLOUT, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return base::Status::FromErrno("poll", errno);
      if (rc > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Status::FromErrno("connect", err);
  }
  int flags = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

base::Result<base::UniqueFd> Dial(const std::string& address, std::chrono::seconds timeout) {
  auto fail = [&](const std::string& text) {
    return base::Status::Error(fmt::format("dial tcp {}: {}", address, text));
  };
  auto hp = base::SplitHostPort(address);
  if (!hp.ok()) return fail(hp.status().message());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp->host.empty() ? "localhost" : hp->host.c_str(), hp->port.c_str(), &hints,
                       &res);
  if (rc != 0) return fail(fmt::format("lookup {}: {}", hp->host, gai_strerror(rc)));
  base::Status last = fail("no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto fd = DialOne(ai, deadline);
    if (fd.ok()) {
      freeaddrinfo(res);
      return std::move(fd).value();
    }
    last = fail(fd.status().message());
  }
  freeaddrinfo(res);
  return last;
}

}  // namespace

TCPClient::~TCPClient() {
  // Only to end the reader; the client is going either way.
  if (auto conn = CurrentConn()) conn->Close().IgnoreError();
  if (reader_.joinable()) reader_.join();
  base::MutexLock lock(&lines_mu_);
  while (running_lines_ != 0) lines_cv_.Wait();
}

void TCPClient::Init(std::string server_address, int timeout_seconds) {
  address_ = std::move(server_address);
  timeout_ = std::chrono::seconds(timeout_seconds);
  SetOnline(false);
}

void TCPClient::SetTls(std::shared_ptr<const TlsContext> context, std::string server_name) {
  tls_ = std::move(context);
  tls_server_name_ = std::move(server_name);
}

void TCPClient::OnNewMessage(MessageCallback cb) { on_message_ = std::move(cb); }
void TCPClient::OnTCPClientConnect(ConnectCallback cb) { on_connect_ = std::move(cb); }
void TCPClient::OnTCPClientConnectionClosed(CloseCallback cb) {
  SetOnline(false);
  on_close_ = std::move(cb);
}

bool TCPClient::IsOnline() const {
  base::MutexLock lock(&TransportLock());
  return online_;
}

void TCPClient::SetOnline(bool online) {
  base::MutexLock lock(&TransportLock());
  online_ = online;
}

std::shared_ptr<TCPConn> TCPClient::CurrentConn() const {
  base::MutexLock lock(&conn_mu_);
  return conn_;
}

base::Status TCPClient::Close() {
  auto conn = CurrentConn();
  if (!conn) return base::Status::Error(std::string(kErrClosed));
  return conn->Close();
}

base::Status TCPClient::Connect() {
  auto fd = Dial(address_, timeout_);
  if (!fd.ok()) return fd.status();
  if (user_timeout_.count() > 0) {
    unsigned int ms = static_cast<unsigned int>(user_timeout_.count());
    if (setsockopt(fd->get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0) {
      return base::Status::FromErrno("setsockopt TCP_USER_TIMEOUT", errno);
    }
  }
  auto conn = std::make_shared<TCPConn>(std::move(fd).value());
  if (tls_ != nullptr) {
    base::Status st =
        conn->StartClientTls(tls_, tls_server_name_, std::chrono::steady_clock::now() + timeout_);
    if (!st.ok()) return base::Status::Error(fmt::format("{}: {}", address_, st.message()));
  }

  // The previous reader must be gone before the new connection is live, so
  // its close callback cannot mark the new connection offline.
  if (auto old = CurrentConn()) old->Close().IgnoreError();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();  // Connect called from the close callback itself
    } else {
      reader_.join();
    }
  }
  {
    base::MutexLock lock(&conn_mu_);
    conn_ = conn;
  }
  SetOnline(true);
  on_connect_(*this);
  reader_ = std::thread([this, conn] { ReadLoop(conn); });
  return base::Status::Ok();
}

void TCPClient::ReadLoop(std::shared_ptr<TCPConn> conn) {
  std::string line;
  base::Status err;
  while (true) {
    err = conn->ReadLine(line);
    if (!err.ok()) break;
    {
      base::MutexLock lock(&lines_mu_);
      ++running_lines_;
    }
    auto run = [this, line] {
      on_message_(*this, line);
      base::MutexLock lock(&lines_mu_);
      if (--running_lines_ == 0) lines_cv_.SignalAll();
    };
    if (!SpawnDetached(run, kLineThreadStackSize).ok()) run();  // no thread left: run it here
  }
  conn->Close().IgnoreError();  // the read error is the one reported
  on_close_(*this, err);
}

void TCPClient::WaitOnline() const {
  while (!IsOnline()) {
    std::this_thread::sleep_for(kWaitInterval);
    LogWrite("Wait online...");
  }
}

base::Status TCPClient::Send(std::string_view message) {
  WaitOnline();
  return SendOn(message);
}

base::Status TCPClient::SendNoWait(std::string_view message) {
  if (!IsOnline()) return base::Status::Error("offline");
  return SendOn(message);
}

base::Status TCPClient::SendAcknowledged(std::string_view message,
                                         std::chrono::milliseconds bound) {
  WaitOnline();
  std::shared_ptr<TCPConn> conn;
  base::Status st = SendOn(message, &conn);
  if (!st.ok()) return st;
  return conn->WaitAcknowledged(std::chrono::steady_clock::now() + bound);
}

base::Status TCPClient::SendOn(std::string_view message, std::shared_ptr<TCPConn>* used) {
  if (message.size() > 2) LogWrite(fmt::format("Отправка серверу: {}", message));
  auto conn = CurrentConn();
  if (used != nullptr) *used = conn;
  if (!conn) return base::Status::Error(fmt::format("write: {}", kErrClosed));
  std::string wire;
  wire.reserve(message.size() + 1);
  wire.append(message).push_back('\n');
  base::Status st = conn->Write(wire);
  if (!st.ok()) conn->Close().IgnoreError();  // the write error is the one to return
  return st;
}

}  // namespace lib
