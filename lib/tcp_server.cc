#include "lib/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "lib/base/syscall.h"
#include "lib/log.h"

namespace lib {
namespace {

constexpr size_t kReadChunk = 4096;
// A buffer that grew for one long line is given back once it is drained.
constexpr size_t kKeepCapacity = 64 * 1024;

std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d.
      inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(in6.sin6_port));
    }
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6.sin6_port));
  }
  return "";
}

std::string PeerText(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? SockaddrText(ss) : std::string();
}

int64_t ToNs(TCPConn::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Accept errors that say nothing about the listener itself: retry at once.
bool TransientAcceptError(int err) {
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED ||
         err == EPROTO || err == EPERM;
}

}  // namespace

std::mutex& TransportLock() {
  static std::mutex mu;
  return mu;
}

base::Result<long> RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return base::Status::FromErrno("getrlimit", errno);
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return base::Status::FromErrno("setrlimit", errno);
  }
  return static_cast<long>(rl.rlim_cur);
}

base::Status SpawnDetached(std::function<void()> fn, size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max<size_t>(stack_size, PTHREAD_STACK_MIN));
  auto* heap_fn = new std::function<void()>(std::move(fn));
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        (*f)();
        return nullptr;
      },
      heap_fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap_fn;
    return base::Status::FromErrno("pthread_create", rc);
  }
  return base::Status::Ok();
}

base::Result<HostPort> SplitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Status::Error(fmt::format("address {}: missing port in address", address));
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Status::Error(fmt::format("address {}: too many colons in address", address));
  }
  return HostPort{std::string(host), std::string(port)};
}

// ---- TCPConn ----

TCPConn::TCPConn(base::UniqueFd fd) : fd_(std::move(fd)) {
  remote_ = PeerText(fd_.get(), true);
  local_ = PeerText(fd_.get(), false);
}

void TCPConn::SetReadDeadline(Clock::time_point deadline) {
  deadline_ns_.store(deadline == Clock::time_point{} ? 0 : std::max<int64_t>(ToNs(deadline), 1));
}

void TCPConn::SetReadDeadlineIn(std::chrono::milliseconds from_now) {
  SetReadDeadline(Clock::now() + from_now);
}

base::Status TCPConn::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (closed_.load()) return base::Status::Error(fmt::format("write: {}", kErrClosed));
  while (!data.empty()) {
    ssize_t n =
        base::RetryEintr([&] { return ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL); });
    if (n < 0) return base::Status::FromErrno("write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status::Ok();
}

base::Status TCPConn::Close() {
  if (closed_.exchange(true)) return base::Status::Error(fmt::format("close: {}", kErrClosed));
  // The descriptor stays allocated until the last owner lets go, so a write
  // racing with this close can never reach a socket that reused the number.
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return base::Status::FromErrno("close", errno);
  }
  return base::Status::Ok();
}

base::Status TCPConn::ReadLine(std::string& line) {
  size_t scanned = buf_pos_;
  // With a deadline the socket is read without waiting first: data that is
  // already there costs no poll, and only an empty socket waits for the
  // time left.
  bool try_first = true;
  while (true) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      line.assign(buf_, buf_pos_, nl + 1 - buf_pos_);
      buf_pos_ = nl + 1;
      if (buf_pos_ == buf_.size()) {
        buf_.clear();
        buf_pos_ = 0;
        if (buf_.capacity() > kKeepCapacity) buf_.shrink_to_fit();
      }
      return base::Status::Ok();
    }
    if (buf_pos_ > 0) {
      buf_.erase(0, buf_pos_);
      buf_pos_ = 0;
    }
    scanned = buf_.size();

    if (closed_.load()) return base::Status::Error(std::string(kErrClosed));
    int64_t deadline = deadline_ns_.load();
    int flags = 0;
    if (deadline != 0) {
      int64_t left = deadline - ToNs(Clock::now());
      if (left <= 0) return base::Status::Error(std::string(kErrDeadline));
      flags = MSG_DONTWAIT;
      if (!try_first) {
        pollfd pfd{fd_.get(), POLLIN, 0};
        int timeout_ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
        int rc = base::RetryEintr([&] { return ::poll(&pfd, 1, timeout_ms); });
        if (rc < 0) return base::Status::FromErrno("poll", errno);
        if (rc == 0) continue;  // the deadline is checked again at the top
      }
    }

    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    ssize_t n = base::RetryEintr(
        [&] { return ::recv(fd_.get(), buf_.data() + old, kReadChunk, flags); });
    int err = errno;
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      try_first = false;
      continue;
    }
    try_first = true;
    if (n == 0 || (n < 0 && closed_.load())) {
      return base::Status::Error(std::string(closed_.load() ? kErrClosed : kErrEndOfStream));
    }
    if (n < 0) return base::Status::FromErrno("read", err);
  }
}

// ---- TCPServer ----

struct TCPServer::Shared {
  ConnectCallback on_connect = [](const ClientPtr&) {};
  MessageCallback on_message = [](const ClientPtr&, const std::string&) {};
  CloseCallback on_close = [](const ClientPtr&, const base::Status&) {};
  size_t stack_size = kDefaultStackSize;
  bool accept = false;  // guarded by TransportLock()

  base::UniqueFd listen_fd;
  base::UniqueFd wake_fd;  // eventfd that Stop signals
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};

  std::mutex loop_mu;  // guards loop_running
  std::condition_variable loop_cv;
  bool loop_running = false;
};

namespace {

void RunConnection(std::shared_ptr<TCPServer::Shared> shared, ClientPtr client);

}  // namespace

TCPServer::TCPServer(std::string address)
    : address_(std::move(address)), shared_(std::make_shared<Shared>()) {}

TCPServer::~TCPServer() {
  Stop();
  std::unique_lock<std::mutex> lock(shared_->loop_mu);
  shared_->loop_cv.wait(lock, [&] { return !shared_->loop_running; });
}

void TCPServer::OnNewTCPClientInfo(ConnectCallback cb) { shared_->on_connect = std::move(cb); }
void TCPServer::OnNewMessage(MessageCallback cb) { shared_->on_message = std::move(cb); }
void TCPServer::OnTCPClientInfoConnectionClosed(CloseCallback cb) {
  shared_->on_close = std::move(cb);
}
void TCPServer::SetThreadStackSize(size_t bytes) { shared_->stack_size = bytes; }

void TCPServer::Start() { SetAccept(true); }

void TCPServer::SetAccept(bool accept) {
  std::lock_guard<std::mutex> lock(TransportLock());
  shared_->accept = accept;
}

bool TCPServer::Accept() const {
  std::lock_guard<std::mutex> lock(TransportLock());
  return shared_->accept;
}

int TCPServer::Port() const { return shared_->port.load(); }

base::Status TCPServer::Bind() {
  if (shared_->listen_fd) return base::Status::Ok();
  auto hp = SplitHostPort(address_);
  if (!hp.ok()) return base::Status::Error(fmt::format("listen tcp {}: {}", address_, hp.status().message()));
  auto fail = [&](const std::string& what, int err) {
    return base::Status::Error(fmt::format("listen tcp {}: {}: {}", address_, what, strerror(err)));
  };

  std::vector<sockaddr_storage> candidates;
  if (hp->host.empty() || hp->host == "0.0.0.0") {
    char* end = nullptr;
    long port = strtol(hp->port.c_str(), &end, 10);
    if (hp->port.empty() || *end != '\0' || port < 0 || port > 65535) {
      return base::Status::Error(fmt::format("listen tcp {}: unknown port", address_));
    }
    // Dual-stack wildcard first, plain IPv4 wildcard where IPv6 is missing.
    sockaddr_storage ss6{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss6);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    candidates.push_back(ss6);
    sockaddr_storage ss4{};
    auto& in4 = reinterpret_cast<sockaddr_in&>(ss4);
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(INADDR_ANY);
    in4.sin_port = htons(static_cast<uint16_t>(port));
    candidates.push_back(ss4);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res);
    if (rc != 0) {
      return base::Status::Error(fmt::format("listen tcp {}: lookup: {}", address_, gai_strerror(rc)));
    }
    // IPv4 answers first, as "localhost" should mean 127.0.0.1.
    for (int family : {AF_INET, AF_INET6}) {
      for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != family) continue;
        sockaddr_storage ss{};
        memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        candidates.push_back(ss);
      }
    }
    freeaddrinfo(res);
  }

  base::Status last = base::Status::Error(fmt::format("listen tcp {}: no address", address_));
  for (const sockaddr_storage& ss : candidates) {
    base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      last = fail("socket", errno);
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
      last = fail("bind", errno);
      if (errno == EADDRINUSE || errno == EACCES) break;
      continue;
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      last = fail("listen", errno);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen);
    shared_->port = ntohs(bound.ss_family == AF_INET6
                              ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                              : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    shared_->listen_fd = std::move(fd);
    if (!shared_->wake_fd) shared_->wake_fd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return base::Status::Ok();
  }
  return last;
}

void TCPServer::Stop() {
  shared_->stopping = true;
  if (shared_->wake_fd) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(shared_->wake_fd.get(), &one, sizeof one);
  }
}

void TCPServer::Listen() {
  if (base::Status st = Bind(); !st.ok()) LogFatal("Не могу запустить TCPServer. " + st.message());
  std::shared_ptr<Shared> shared = shared_;
  {
    std::lock_guard<std::mutex> lock(shared->loop_mu);
    shared->loop_running = true;
  }
  auto backoff = std::chrono::milliseconds(0);
  while (!shared->stopping.load()) {
    pollfd pfds[2] = {{shared->listen_fd.get(), POLLIN, 0}, {shared->wake_fd.get(), POLLIN, 0}};
    int rc = ::poll(pfds, 2, -1);
    if (rc < 0) continue;  // EINTR
    if (pfds[1].revents != 0) break;
    int fd = ::accept4(shared->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (TransientAcceptError(err)) continue;
      // Out of descriptors or memory: say so once per streak and give the
      // process a moment to release something before trying again.
      if (backoff.count() == 0) {
        LogWrite(fmt::format("TCPServer {}: ошибка приёма подключения: {}", address_, strerror(err)));
        backoff = std::chrono::milliseconds(5);
      } else {
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      }
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    base::UniqueFd conn_fd(fd);
    bool accept;
    {
      std::lock_guard<std::mutex> lock(TransportLock());
      accept = shared->accept;
    }
    if (!accept) continue;  // conn_fd closes it
    auto client = std::make_shared<TCPClientInfo>(std::make_shared<TCPConn>(std::move(conn_fd)), this);
    base::Status st = SpawnDetached([shared, client] { RunConnection(shared, client); },
                                    shared->stack_size);
    if (!st.ok()) {
      LogWrite(fmt::format("TCPServer {}: {}", address_, st.message()));
      (void)client->Close();
    }
  }
  shared->listen_fd.Reset();
  std::lock_guard<std::mutex> lock(shared->loop_mu);
  shared->loop_running = false;
  shared->loop_cv.notify_all();
}

namespace {

void RunConnection(std::shared_ptr<TCPServer::Shared> shared, ClientPtr client) {
  shared->on_connect(client);
  std::string line;
  base::Status err;
  while (true) {
    err = client->Conn().ReadLine(line);
    if (!err.ok()) break;
    shared->on_message(client, line);
  }
  (void)client->Conn().Close();
  shared->on_close(client, err);
}

}  // namespace

}  // namespace lib
