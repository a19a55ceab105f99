#include "lib/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "lib/base/host_port.h"
#include "lib/base/syscall.h"
#include "lib/log.h"
#include "lib/work_pool.h"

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
  if (ss.ss_family == AF_UNIX) return "unix";
  return "";
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  std::string text = SockaddrText(ss);
  // A local peer has no address worth showing; who it is matters more.
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (ss.ss_family == AF_UNIX && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0) {
    text += fmt::format(":pid={},uid={}", cred.pid, cred.uid);
  }
  return text;
}

constexpr std::string_view kUnixPrefix = "unix:";

// The first byte of a TLS record that carries a handshake message (the
// client hello); no line of the plaintext protocol starts with it.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer has reset; this one sends with MSG_NOSIGNAL, as the
// plaintext path does, so a cut link is an error value and never a signal.
int BioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n =
      base::RetryEintr([&] { return ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL); });
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n = base::RetryEintr([&] { return ::recv(fd, data, static_cast<size_t>(len), 0); });
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velto socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// A new TLS object over `fd`, or null (with OpenSSL's error queue set).
SSL* NewTls(const TlsContext& context, int fd) {
  SSL* ssl = SSL_new(context.ctx());
  if (ssl == nullptr) return nullptr;
  BIO* bio = BIO_new(SocketBioMethod());
  if (bio == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);
  return ssl;
}

// Common name of the peer's certificate, empty when there is none.
std::string PeerCommonName(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return "";
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return "";
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return cn;
}

// Empties this thread's OpenSSL error queue, as SSL_get_error needs before
// each call. Per record on the data path, so the common case (already
// empty) is only looked at.
void ClearTlsErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Why a handshake failed, with the verification result when that was it.
std::string HandshakeError(SSL* ssl, int err) {
  long verify = SSL_get_verify_result(ssl);
  std::string text = TlsErrorText(err == SSL_ERROR_SYSCALL ? "connection closed" : "failed");
  if (verify != X509_V_OK) {
    text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
  }
  return text;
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

base::Mutex& TransportLock() {
  static base::Mutex mu;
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

// ---- TCPConn ----

TCPConn::TCPConn(base::UniqueFd fd) : fd_(std::move(fd)) { remote_ = PeerText(fd_.get()); }

TCPConn::~TCPConn() { SSL_free(tls_); }

void TCPConn::SetReadDeadline(Clock::time_point deadline) {
  deadline_ns_.store(deadline == Clock::time_point{} ? 0 : std::max<int64_t>(ToNs(deadline), 1));
}

void TCPConn::SetReadDeadlineIn(std::chrono::milliseconds from_now) {
  SetReadDeadline(Clock::now() + from_now);
}

void TCPConn::ExpectTls(TlsMode mode, std::shared_ptr<const TlsContext> context) {
  expect_ = mode;
  negotiated_.store(mode == TlsMode::kOff, std::memory_order_release);
  context_ = std::move(context);
}

base::Result<bool> TCPConn::WaitFor(short events, int64_t deadline_ns) {
  int timeout_ms = -1;
  if (deadline_ns != 0) {
    int64_t left = deadline_ns - ToNs(Clock::now());
    if (left <= 0) return false;
    timeout_ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
  }
  pollfd pfd{fd_.get(), events, 0};
  int rc = base::RetryEintr([&] { return ::poll(&pfd, 1, timeout_ms); });
  if (rc < 0) return base::Status::FromErrno("poll", errno);
  return rc > 0 || deadline_ns == 0;
}

base::Status TCPConn::Handshake(bool accepting, Clock::time_point deadline) {
  int flags = fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Status::FromErrno("fcntl", errno);
  }
  const int64_t deadline_ns = deadline == Clock::time_point{} ? 0 : ToNs(deadline);
  // One step of the handshake: what it needs next, or why it failed. Error
  // queue and errno belong to the thread that ran the step, so the reason is
  // read there.
  int rc = 0, err = SSL_ERROR_NONE;
  std::string failure;
  std::function<void()> step = [&] {
    base::MutexLock lock(&tls_mu_);
    ERR_clear_error();
    rc = accepting ? SSL_accept(tls_) : SSL_connect(tls_);
    err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(tls_, rc);
    if (rc != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      failure = HandshakeError(tls_, err);
    }
  };
  while (true) {
    // An accepted connection's steps run on the handshake pool: their key
    // exchange and signatures touch deep stack, fill a malloc cache and
    // build OpenSSL's per-thread state, which stay with the pool's few
    // threads; the connection's own thread, which then only reads records,
    // stays about as small as a plaintext one's. The waits for the peer
    // happen here, so a stalled peer holds no pool thread.
    if (accepting) {
      WorkPool::Shared().Run(step);
    } else {
      step();
    }
    if (rc == 1) break;
    if (closed_.load()) return base::Status::Error(std::string(kErrClosed));
    if (!failure.empty()) return base::Status::Error("TLS handshake: " + failure);
    auto ready = WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_ns);
    if (!ready.ok()) return ready.status();
    if (!*ready) return base::Status::Error("TLS handshake: " + std::string(kErrDeadline));
  }
  std::string identity = PeerCommonName(tls_);
  if (accepting && identity.empty()) {
    return base::Status::Error("TLS handshake: the client certificate has no common name");
  }
  peer_identity_ = std::move(identity);
  authenticated_.store(true, std::memory_order_release);
  negotiated_.store(true, std::memory_order_release);
  return base::Status::Ok();
}

base::Status TCPConn::StartClientTls(std::shared_ptr<const TlsContext> context,
                                     const std::string& server_name, Clock::time_point deadline) {
  context_ = std::move(context);
  tls_ = NewTls(*context_, fd_.get());
  if (tls_ == nullptr) return base::Status::Error(TlsErrorText("SSL_new failed"));
  // The name is checked as an address when it is one, as a DNS name
  // otherwise (and then also sent as the server name indication).
  X509_VERIFY_PARAM* param = SSL_get0_param(tls_);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
    ERR_clear_error();
    if (SSL_set1_host(tls_, server_name.c_str()) != 1 ||
        SSL_set_tlsext_host_name(tls_, server_name.c_str()) != 1) {
      return base::Status::Error("TLS server name " + server_name + ": " + TlsErrorText("invalid"));
    }
  }
  return Handshake(false, deadline);
}

base::Status TCPConn::Negotiate() {
  const TlsMode mode = expect_;
  expect_ = TlsMode::kOff;  // decided once
  unsigned char first = 0;
  while (true) {
    if (closed_.load()) return base::Status::Error(std::string(kErrClosed));
    ssize_t n =
        base::RetryEintr([&] { return ::recv(fd_.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT); });
    if (n == 1) break;
    if (n == 0) return base::Status::Error(std::string(kErrEndOfStream));
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Status::FromErrno("read", errno);
    auto ready = WaitFor(POLLIN, deadline_ns_.load());
    if (!ready.ok()) return ready.status();
    if (!*ready) return base::Status::Error(std::string(kErrDeadline));
  }
  if (first != kTlsHandshakeRecord) {
    if (mode == TlsMode::kAllow) {
      // What an operator looks for before moving to require.
      LogWrite(fmt::format("TCPServer: plaintext connection from {} (TLS allowed, not required)",
                           remote_));
      negotiated_.store(true, std::memory_order_release);
      return base::Status::Ok();
    }
    LogWrite(
        fmt::format("TCPServer: plaintext connection from {} refused, TLS is required", remote_));
    return base::Status::Error("plaintext connection refused");
  }
  if (context_ == nullptr) return base::Status::Error("TLS is not configured");
  tls_ = NewTls(*context_, fd_.get());
  if (tls_ == nullptr) return base::Status::Error(TlsErrorText("SSL_new failed"));
  int64_t deadline = deadline_ns_.load();
  base::Status st =
      Handshake(true, deadline == 0 ? Clock::time_point{}
                                    : Clock::time_point(std::chrono::nanoseconds(deadline)));
  if (st.ok()) {
    LogWrite(fmt::format("TCPServer: TLS connection from {}, certificate of \"{}\"", remote_,
                         peer_identity_));
  } else if (!closed_.load()) {
    LogWrite(fmt::format("TCPServer: TLS connection from {} refused: {}", remote_, st.message()));
  }
  return st;
}

base::Status TCPConn::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (closed_.load()) return base::Status::Error(fmt::format("write: {}", kErrClosed));
  // Until the first read has decided between TLS and plaintext nothing may
  // be written (it would be plaintext on what may become a TLS stream);
  // once decided, tls_ is settled and visible here.
  if (!Negotiated()) {
    return base::Status::Error(base::StatusCode::kUnavailable, "write: connection not negotiated");
  }
  if (tls_ == nullptr) {
    while (!data.empty()) {
      ssize_t n = base::RetryEintr(
          [&] { return ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL); });
      if (n < 0) return base::Status::FromErrno("write", errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Status::Ok();
  }
  // A record cut short by a full socket is finished by calling again with
  // the same bytes; the reader may use the connection in between.
  constexpr size_t kMaxWrite = 1 << 20;
  while (!data.empty()) {
    const int len = static_cast<int>(std::min(data.size(), kMaxWrite));
    int rc, err;
    {
      base::MutexLock tls_lock(&tls_mu_);
      ClearTlsErrors();
      rc = SSL_write(tls_, data.data(), len);
      err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(tls_, rc);
    }
    if (rc > 0) {
      data.remove_prefix(static_cast<size_t>(rc));
      continue;
    }
    if (closed_.load()) return base::Status::Error(fmt::format("write: {}", kErrClosed));
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      auto ready = WaitFor(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, 0);
      if (!ready.ok()) return ready.status();
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) return base::Status::FromErrno("write", errno);
    return base::Status::Error("write: " + TlsErrorText("TLS error"));
  }
  return base::Status::Ok();
}

base::Status TCPConn::WaitAcknowledged(Clock::time_point deadline) const {
  constexpr auto kPoll = std::chrono::milliseconds(20);
  for (;;) {
    if (closed()) return base::Status::Error(base::StatusCode::kClosed, std::string(kErrClosed));
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
      return base::Status::FromErrno("tcp_info", errno);
    }
    // Only a connection whose peer is still there counts: after a reset or a
    // timeout the queue is empty because it was dropped.
    if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) {
      return base::Status::Error(base::StatusCode::kClosed,
                                 "connection ended before the peer acknowledged");
    }
    int queued = 0;
    if (ioctl(fd_.get(), SIOCOUTQ, &queued) != 0) return base::Status::FromErrno("siocoutq", errno);
    if (queued == 0) return base::Status::Ok();
    if (Clock::now() + kPoll > deadline) {
      return base::Status::Error(base::StatusCode::kDeadline,
                                 fmt::format("{} bytes not acknowledged in time", queued));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

base::Status TCPConn::Close() {
  if (closed_.exchange(true)) return base::Status::Error(fmt::format("close: {}", kErrClosed));
  // The peer learns that the end is deliberate, unless a write is under way
  // (its record would be cut) or the handshake has not finished.
  if (Authenticated() && write_mu_.try_lock()) {
    {
      base::MutexLock lock(&tls_mu_);
      SSL_shutdown(tls_);  // non-blocking: one try, the result does not matter
      ERR_clear_error();
    }
    write_mu_.unlock();
  }
  // The descriptor stays allocated until the last owner lets go, so a write
  // racing with this close can never reach a socket that reused the number.
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return base::Status::FromErrno("close", errno);
  }
  return base::Status::Ok();
}

base::Status TCPConn::ReadSomeTls() {
  size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  while (true) {
    int rc, err;
    {
      base::MutexLock lock(&tls_mu_);
      ClearTlsErrors();
      rc = SSL_read(tls_, buf_.data() + old, static_cast<int>(kReadChunk));
      err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(tls_, rc);
    }
    if (rc > 0) {
      buf_.resize(old + static_cast<size_t>(rc));
      return base::Status::Ok();
    }
    if (closed_.load()) break;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      int64_t deadline = deadline_ns_.load();
      if (deadline != 0 && deadline <= ToNs(Clock::now())) {
        buf_.resize(old);
        return base::Status::Error(std::string(kErrDeadline));
      }
      auto ready = WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (!ready.ok()) {
        buf_.resize(old);
        return ready.status();
      }
      continue;  // on time-out the deadline check above ends the read
    }
    buf_.resize(old);
    if (err == SSL_ERROR_ZERO_RETURN) return base::Status::Error(std::string(kErrEndOfStream));
    if (err == SSL_ERROR_SYSCALL && errno != 0) return base::Status::FromErrno("read", errno);
    return base::Status::Error("read: " + TlsErrorText("TLS error"));
  }
  buf_.resize(old);
  return base::Status::Error(std::string(kErrClosed));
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
    if (expect_ != TlsMode::kOff) {
      if (base::Status st = Negotiate(); !st.ok()) return st;
    }
    if (tls_ != nullptr) {
      if (base::Status st = ReadSomeTls(); !st.ok()) return st;
      continue;
    }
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
    ssize_t n =
        base::RetryEintr([&] { return ::recv(fd_.get(), buf_.data() + old, kReadChunk, flags); });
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
  TlsMode tls_mode = TlsMode::kOff;
  std::shared_ptr<const TlsContext> tls_context;
  std::optional<gid_t> unix_group;
  base::Mutex loop_mu;
  base::CondVar loop_cv{&loop_mu};
  bool loop_running GUARDED_BY(loop_mu) = false;
  // The socket file Bind made, removed by Stop.
  std::string unix_path GUARDED_BY(loop_mu);
  bool accept GUARDED_BY(TransportLock()) = false;

  base::UniqueFd listen_fd;
  base::UniqueFd wake_fd;  // eventfd that Stop signals
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
};

namespace {

void RunConnection(std::shared_ptr<TCPServer::Shared> shared, ClientPtr client);

}  // namespace

TCPServer::TCPServer(std::string address)
    : address_(std::move(address)), shared_(std::make_shared<Shared>()) {}

TCPServer::~TCPServer() {
  Stop();
  base::MutexLock lock(&shared_->loop_mu);
  while (shared_->loop_running) shared_->loop_cv.Wait();
}

void TCPServer::OnNewTCPClientInfo(ConnectCallback cb) { shared_->on_connect = std::move(cb); }
void TCPServer::OnNewMessage(MessageCallback cb) { shared_->on_message = std::move(cb); }
void TCPServer::OnTCPClientInfoConnectionClosed(CloseCallback cb) {
  shared_->on_close = std::move(cb);
}
void TCPServer::SetThreadStackSize(size_t bytes) { shared_->stack_size = bytes; }
void TCPServer::SetUnixSocketGroup(std::optional<gid_t> group) { shared_->unix_group = group; }

void TCPServer::SetTls(TlsMode mode, std::shared_ptr<const TlsContext> context) {
  shared_->tls_mode = mode;
  shared_->tls_context = std::move(context);
}

void TCPServer::Start() { SetAccept(true); }

void TCPServer::SetAccept(bool accept) {
  base::MutexLock lock(&TransportLock());
  shared_->accept = accept;
}

bool TCPServer::Accept() const {
  base::MutexLock lock(&TransportLock());
  return shared_->accept;
}

int TCPServer::Port() const { return shared_->port.load(); }

namespace {

// Binds and listens on a Unix-domain socket; the file gets its group and
// mode before listen, so nobody else can connect in between.
base::Result<base::UniqueFd> ListenUnix(const std::string& path, std::optional<gid_t> group) {
  auto fail = [&](const std::string& what, int err) {
    return base::Status::Error(fmt::format("listen unix {}: {}: {}", path, what, strerror(err)));
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return base::Status::Error(fmt::format("listen unix {}: bad socket path", path));
  }
  memcpy(sa.sun_path, path.data(), path.size());
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    // A socket left by an earlier run is replaced; anything else is not ours.
    if (!S_ISSOCK(st.st_mode)) return fail("exists", EEXIST);
    if (unlink(path.c_str()) != 0) return fail("remove", errno);
  }
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return fail("bind", errno);
  }
  if ((group && chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) ||
      chmod(path.c_str(), group ? 0660 : 0600) != 0) {
    int err = errno;
    unlink(path.c_str());
    return fail("chmod", err);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    unlink(path.c_str());
    return fail("listen", err);
  }
  return fd;
}

}  // namespace

base::Status TCPServer::Bind() {
  if (shared_->listen_fd) return base::Status::Ok();
  if (address_.starts_with(kUnixPrefix)) {
    std::string path = address_.substr(kUnixPrefix.size());
    auto fd = ListenUnix(path, shared_->unix_group);
    if (!fd.ok()) return fd.status();
    shared_->listen_fd = std::move(fd).value();
    base::MutexLock lock(&shared_->loop_mu);
    shared_->unix_path = std::move(path);
    if (!shared_->wake_fd) shared_->wake_fd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return base::Status::Ok();
  }
  auto hp = base::SplitHostPort(address_);
  if (!hp.ok())
    return base::Status::Error(fmt::format("listen tcp {}: {}", address_, hp.status().message()));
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
      return base::Status::Error(
          fmt::format("listen tcp {}: lookup: {}", address_, gai_strerror(rc)));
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
    if (ss.ss_family == AF_INET6)
      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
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
    shared_->port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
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
  std::string path;
  {
    base::MutexLock lock(&shared_->loop_mu);
    path.swap(shared_->unix_path);
  }
  // Gone already when the operator removed it: nothing left to do.
  if (!path.empty()) unlink(path.c_str());
}

base::Status TCPServer::Listen() {
  if (base::Status st = Bind(); !st.ok()) return st;
  std::shared_ptr<Shared> shared = shared_;
  {
    base::MutexLock lock(&shared->loop_mu);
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
        LogWrite(
            fmt::format("TCPServer {}: ошибка приёма подключения: {}", address_, strerror(err)));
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
      base::MutexLock lock(&TransportLock());
      accept = shared->accept;
    }
    if (!accept) continue;  // conn_fd closes it
    auto conn = std::make_shared<TCPConn>(std::move(conn_fd));
    if (shared->tls_mode != TlsMode::kOff) conn->ExpectTls(shared->tls_mode, shared->tls_context);
    auto client = std::make_shared<TCPClientInfo>(std::move(conn));
    base::Status st =
        SpawnDetached([shared, client] { RunConnection(shared, client); }, shared->stack_size);
    if (!st.ok()) {
      LogWrite(fmt::format("TCPServer {}: {}", address_, st.message()));
      client->Close().IgnoreError();  // refused for want of a thread; logged above
    }
  }
  shared->listen_fd.Reset();
  base::MutexLock lock(&shared->loop_mu);
  shared->loop_running = false;
  shared->loop_cv.SignalAll();
  return base::Status::Ok();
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
  client->Conn().Close().IgnoreError();  // the read error is the one reported
  shared->on_close(client, err);
}

}  // namespace

}  // namespace lib
