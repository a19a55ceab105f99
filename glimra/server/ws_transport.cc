#include "glimra/server/ws_transport.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "glimra/common/splice_pipe.h"
#include "lib/base/mutex.h"
#include "lib/base/syscall.h"

namespace glimra {

base::Status Transport::WriteSpliced(std::span<const uint8_t>, SplicePipe&) {
  return base::Status::Error("this transport cannot be written from a pipe");
}

namespace {

// Viewer threads are detached and may still be in a TLS call, or dropping
// the last session or context, when the process exits; the library's own
// exit-time clean-up would free its locks and tables under them. The
// process's end frees it all anyway, so the clean-up is turned off. Only
// the first initialisation in a process can ask for that, hence a static
// initialiser rather than a call in Load.
[[maybe_unused]] const bool kTlsInitialised =
    OPENSSL_init_ssl(
        OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
        nullptr) == 1;

base::Status TimeoutError() {
  return base::Status::Error(base::StatusCode::kDeadline, "i/o timeout");
}

// Advances `iov` past `n` written bytes; returns the first piece left.
size_t Advance(std::span<iovec> iov, size_t first, size_t n) {
  while (first < iov.size() && n >= iov[first].iov_len) {
    n -= iov[first].iov_len;
    ++first;
  }
  if (first < iov.size()) {
    iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + n;
    iov[first].iov_len -= n;
  }
  return first;
}

class PlainTransport : public Transport {
 public:
  explicit PlainTransport(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::Result<size_t> ReadSome(std::span<uint8_t> buf) override {
    ssize_t n = base::RetryEintr([&] { return ::recv(fd_.get(), buf.data(), buf.size(), 0); });
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TimeoutError();
    return base::Status::FromErrno("read", errno);
  }

  base::Status WriteAll(std::span<const iovec> pieces) override {
    // A frame is a header and a payload: no allocation per write for it.
    std::array<iovec, 4> few;
    std::vector<iovec> many;
    std::span<iovec> iov;
    if (pieces.size() <= few.size()) {
      std::copy(pieces.begin(), pieces.end(), few.begin());
      iov = std::span<iovec>(few.data(), pieces.size());
    } else {
      many.assign(pieces.begin(), pieces.end());
      iov = many;
    }
    size_t first = Advance(iov, 0, 0);
    while (first < iov.size()) {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = iov.size() - first;
      // MSG_NOSIGNAL: a viewer that has gone is an error value, not SIGPIPE.
      ssize_t n = base::RetryEintr([&] { return ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL); });
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return TimeoutError();
        return base::Status::FromErrno("write", errno);
      }
      first = Advance(iov, first, static_cast<size_t>(n));
    }
    return base::Status::Ok();
  }

  void SetTimeout(std::chrono::milliseconds timeout) override {
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    // Best effort: without the bound a silent peer only holds its own thread.
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  bool CanSplice() const override { return true; }

  base::Status WriteSpliced(std::span<const uint8_t> head, SplicePipe& pipe) override {
    // MSG_MORE: the header waits for the payload spliced after it, so that
    // the two leave in one segment as they would from one sendmsg.
    size_t done = 0;
    while (done < head.size()) {
      ssize_t n = base::RetryEintr([&] {
        return ::send(fd_.get(), head.data() + done, head.size() - done, MSG_NOSIGNAL | MSG_MORE);
      });
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return TimeoutError();
        return base::Status::FromErrno("write", errno);
      }
      done += static_cast<size_t>(n);
    }
    return pipe.Give(fd_.get());
  }

  void ShutdownWrite() override { ::shutdown(fd_.get(), SHUT_WR); }
  void Shutdown() override { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  base::UniqueFd fd_;
};

std::string TlsErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

// The socket BIO with its writes made by send(MSG_NOSIGNAL): the library's
// own writes (records, alerts, close_notify) to a viewer that has gone must
// come back as EPIPE, not raise SIGPIPE, as the plain transport's do.
int SendNoSignal(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  BIO_clear_retry_flags(b);
  errno = 0;
  int n = static_cast<int>(::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL));
  if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(b);
  return n;
}

const BIO_METHOD* NoSignalSocket() {
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* sock = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (!m) return sock;
    BIO_meth_set_write(m, SendNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(sock));
    BIO_meth_set_puts(m, BIO_meth_get_puts(sock));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(sock));
    BIO_meth_set_create(m, BIO_meth_get_create(sock));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(sock));
    return static_cast<const BIO_METHOD*>(m);
  }();
  return method;
}

// A TLS session over a non-blocking socket. Every call on the session runs
// under mu_ without blocking; waits for the socket happen outside it, so a
// reader waiting for the viewer never holds up the relay's writes.
class TlsTransport : public Transport {
 public:
  TlsTransport(base::UniqueFd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}
  ~TlsTransport() override { SSL_free(ssl_); }

  // The handshake, bounded by the timeout set before.
  base::Status Handshake() {
    for (;;) {
      int err;
      {
        base::MutexLock lock(&mu_);
        ERR_clear_error();
        int r = SSL_accept(ssl_);
        if (r == 1) return base::Status::Ok();
        err = SSL_get_error(ssl_, r);
      }
      if (auto s = WaitFor(err, "TLS handshake"); !s.ok()) return s;
    }
  }

  base::Result<size_t> ReadSome(std::span<uint8_t> buf) override {
    for (;;) {
      int err;
      {
        base::MutexLock lock(&mu_);
        ERR_clear_error();
        errno = 0;
        size_t n = 0;
        if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) return n;
        err = SSL_get_error(ssl_, 0);
      }
      // The peer's close_notify, or a peer that just closed its socket: both
      // end the stream; the WebSocket layer tells a clean end from a cut.
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err == SSL_ERROR_SYSCALL && errno == 0) return size_t{0};
      if (auto s = WaitFor(err, "read"); !s.ok()) return s;
    }
  }

  base::Status WriteAll(std::span<const iovec> pieces) override {
    // Pieces are gathered into records of up to kRecord bytes, so a frame's
    // small header travels in the same record as its payload's start; a
    // payload's later full records are written from where they lie.
    size_t fill = 0;
    for (const iovec& p : pieces) {
      auto* data = static_cast<const uint8_t*>(p.iov_base);
      size_t left = p.iov_len;
      while (left > 0) {
        if (fill == 0 && left >= kRecord) {
          size_t n = left - left % kRecord;
          if (auto s = Write(data, n); !s.ok()) return s;
          data += n;
          left -= n;
          continue;
        }
        size_t k = std::min(left, kRecord - fill);
        std::memcpy(gather_ + fill, data, k);
        fill += k;
        data += k;
        left -= k;
        if (fill == kRecord) {
          if (auto s = Write(gather_, fill); !s.ok()) return s;
          fill = 0;
        }
      }
    }
    return fill > 0 ? Write(gather_, fill) : base::Status::Ok();
  }

  void SetTimeout(std::chrono::milliseconds timeout) override {
    timeout_ms_ = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
  }

  void ShutdownWrite() override {
    {
      base::MutexLock lock(&mu_);
      // One try: the close_notify is a courtesy, the TCP end follows anyway.
      (void)SSL_shutdown(ssl_);
    }
    ::shutdown(fd_.get(), SHUT_WR);
  }
  void Shutdown() override { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  static constexpr size_t kRecord = 16384;

  base::Status Write(const uint8_t* data, size_t n) {
    while (n > 0) {
      int err;
      {
        base::MutexLock lock(&mu_);
        ERR_clear_error();
        size_t done = 0;
        if (SSL_write_ex(ssl_, data, n, &done) == 1) {
          data += done;
          n -= done;
          continue;
        }
        err = SSL_get_error(ssl_, 0);
      }
      if (auto s = WaitFor(err, "write"); !s.ok()) return s;
    }
    return base::Status::Ok();
  }

  // Waits for the socket as the session asked, or fails with the error.
  base::Status WaitFor(int err, const char* what) {
    short events;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (err == SSL_ERROR_SYSCALL) {
      return base::Status::FromErrno(what, errno ? errno : ECONNRESET);
    } else {
      return base::Status::Error(std::string(what) + ": " + TlsErrors());
    }
    pollfd p{fd_.get(), events, 0};
    int r = base::RetryEintr([&] { return ::poll(&p, 1, timeout_ms_.load()); });
    if (r < 0) return base::Status::FromErrno("poll", errno);
    if (r == 0) return TimeoutError();
    return base::Status::Ok();
  }

  base::UniqueFd fd_;
  base::Mutex mu_;
  SSL* const ssl_ PT_GUARDED_BY(mu_);  // one session call at a time
  // Set by the reader (Finish) while a writer may wait: atomic.
  std::atomic<int> timeout_ms_{-1};
  uint8_t gather_[kRecord];  // the writer's (writers take turns above us)
};

}  // namespace

std::unique_ptr<Transport> NewPlainTransport(base::UniqueFd fd) {
  return std::make_unique<PlainTransport>(std::move(fd));
}

base::Result<std::shared_ptr<TlsContext>> TlsContext::Load(const std::string& cert_file,
                                                           const std::string& key_file) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return base::Status::Error("TLS: " + TlsErrors());
  std::shared_ptr<TlsContext> out(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A renegotiation would make a write wait for a read and the reverse.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return base::Status::Error("-wsCert " + cert_file +
                               ": cannot load the certificate: " + TlsErrors());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    return base::Status::Error("-wsKey " + key_file +
                               (mismatch ? ": the key does not match -wsCert " + cert_file
                                         : std::string(": cannot load the private key")) +
                               ": " + TlsErrors());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return base::Status::Error("-wsKey " + key_file + ": the key does not match -wsCert " +
                               cert_file + ": " + TlsErrors());
  }
  return out;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

base::Result<std::unique_ptr<Transport>> TlsContext::Accept(
    base::UniqueFd fd, std::chrono::milliseconds timeout) const {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Status::FromErrno("fcntl", errno);
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return base::Status::Error("TLS: " + TlsErrors());
  BIO* bio = BIO_new(NoSignalSocket());
  if (!bio) {
    SSL_free(ssl);
    return base::Status::Error("TLS: " + TlsErrors());
  }
  BIO_set_fd(bio, fd.get(), BIO_NOCLOSE);  // the transport owns the socket
  SSL_set_bio(ssl, bio, bio);
  auto t = std::make_unique<TlsTransport>(std::move(fd), ssl);
  t->SetTimeout(timeout);
  if (auto s = t->Handshake(); !s.ok()) return s;
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace glimra
