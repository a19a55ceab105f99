#include "glimra/server/ws_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cctype>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "glimra/server/listeners.h"
#include "glimra/server/ws_stream.h"
#include "lib/base/base64.h"
#include "lib/base/mutex.h"
#include "lib/base/syscall.h"

namespace glimra {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr size_t kHeaderLimit = 16 * 1024;
// How long a viewer whose session has ended may take to answer our close.
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool PathServed(std::string_view served, std::string_view path) {
  if (served == "/" || served == path) return true;
  return !served.empty() && served.back() == '/' && path.substr(0, served.size()) == served;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool OffersToken(const http::request<http::string_body>& req, std::string_view token) {
  for (auto it = req.find(http::field::sec_websocket_protocol);
       it != req.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item == token) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

bool OriginParses(std::string_view origin) {
  if (origin.empty()) return false;
  for (unsigned char c : origin) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  if (origin.front() == '/') return true;
  size_t colon = origin.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(origin[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = origin[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string RequestPath(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && HexValue(target[i + 1]) >= 0 &&
        HexValue(target[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(target[i + 1]) * 16 + HexValue(target[i + 2])));
      i += 2;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

namespace {

// The listener's state shared with the connections it is upgrading, which
// may outlive neither Serve's wait nor the listener.
struct Shared {
  std::string path;
  WsListener::OnUpgrade on_upgrade;
  std::shared_ptr<const TlsContext> tls;
  base::Mutex mu;
  base::CondVar cv{&mu};
  int handshakes GUARDED_BY(mu) = 0;
};

std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in += kAcceptGuid;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr) != 1) return {};
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// One connection from its accept to the refusal or through the viewer's life.
class Connection {
 public:
  Connection(std::shared_ptr<Shared> shared, std::unique_ptr<Transport> t)
      : shared_(std::move(shared)), t_(std::move(t)) {}

  void Run() {
    auto req = ReadRequest();
    if (!req) return;
    std::string path = RequestPath(std::string_view(req->target().data(), req->target().size()));
    if (!PathServed(shared_->path, path))
      return Refuse(http::status::not_found, "404 page not found");
    if (req->method() != http::verb::get || !beast::websocket::is_upgrade(*req)) {
      return Refuse(http::status::bad_request, "not a websocket handshake");
    }
    auto key = (*req)[http::field::sec_websocket_key];
    // The key is 16 random bytes in base64.
    if (key.size() != 24) return Refuse(http::status::bad_request, "bad Sec-WebSocket-Key");
    if ((*req)[http::field::sec_websocket_version] != "13") {
      return Refuse(http::status::bad_request, "unsupported Sec-WebSocket-Version", true);
    }
    auto origin = (*req)[http::field::origin];
    if (!OriginParses(std::string_view(origin.data(), origin.size()))) {
      return Refuse(http::status::forbidden, "missing or bad Origin");
    }
    std::string accept = AcceptKey(std::string_view(key.data(), key.size()));
    if (accept.empty()) return Refuse(http::status::internal_server_error, "digest failed");
    std::string res =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\n";
    if (OffersToken(*req, "binary")) res += "Sec-WebSocket-Protocol: binary\r\n";
    res += "\r\n";
    if (!Send(res).ok()) return;
    t_->SetTimeout(std::chrono::milliseconds(0));
    auto stream = std::make_shared<WsStream>(std::move(t_), std::string_view(in_).substr(used_));
    // From here on this thread is the viewer's; it no longer counts as a
    // connection being upgraded.
    Done();
    shared_->on_upgrade(stream, path);
    stream->Finish(kCloseWait);
  }

  // Marks the upgrade step over; every path out of Run passes here.
  void Done() {
    if (done_) return;
    done_ = true;
    {
      base::MutexLock lock(&shared_->mu);
      --shared_->handshakes;
    }
    shared_->cv.SignalAll();
  }

 private:
  std::optional<http::request<http::string_body>> ReadRequest() {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kHeaderLimit);
    parser.eager(true);
    const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
    for (;;) {
      if (used_ < in_.size()) {
        error_code ec;
        size_t k = parser.put(boost::asio::buffer(in_.data() + used_, in_.size() - used_), ec);
        used_ += k;
        if (!ec && parser.is_done()) return parser.release();
        if (ec && ec != http::error::need_more) {
          Refuse(http::status::bad_request, ec.message());
          return std::nullopt;
        }
        if (!ec && k > 0) continue;
      }
      // A viewer that drips its request byte by byte still meets the deadline.
      if (std::chrono::steady_clock::now() > deadline || in_.size() > 3 * kHeaderLimit) {
        Refuse(http::status::bad_request, "request too slow or too large");
        return std::nullopt;
      }
      char buf[4096];
      auto n = t_->ReadSome(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
      // A connection that ends or fails before its request gets no answer.
      if (!n.ok() || *n == 0) return std::nullopt;
      in_.append(buf, *n);
    }
  }

  void Refuse(http::status status, std::string reason, bool want_version = false) {
    http::response<http::string_body> res(status, 11);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (want_version) res.set(http::field::sec_websocket_version, "13");
    res.body() = std::move(reason) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    std::ostringstream out;
    out << res;
    // A refused viewer that has gone needs no answer.
    Send(out.str()).IgnoreError();
    t_->ShutdownWrite();
  }

  base::Status Send(const std::string& text) {
    const iovec iov{const_cast<char*>(text.data()), text.size()};
    return t_->WriteAll(std::span<const iovec>(&iov, 1));
  }

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Transport> t_;
  std::string in_;  // what has arrived; the part from used_ on is unparsed
  size_t used_ = 0;
  bool done_ = false;
};

void RunConnection(std::shared_ptr<Shared> shared, base::UniqueFd fd) {
  std::unique_ptr<Transport> t;
  if (shared->tls) {
    auto accepted = shared->tls->Accept(std::move(fd), kRequestTimeout);
    if (accepted.ok()) t = std::move(*accepted);
  } else {
    t = NewPlainTransport(std::move(fd));
    t->SetTimeout(kRequestTimeout);
  }
  if (!t) {
    // A failed TLS handshake is the viewer's fault; it is only closed.
    base::MutexLock lock(&shared->mu);
    --shared->handshakes;
    shared->cv.SignalAll();
    return;
  }
  Connection c(shared, std::move(t));
  c.Run();
  c.Done();
}

}  // namespace

struct WsListener::Impl {
  base::UniqueFd fd;
  base::UniqueFd wake_read;  // Stop writes one byte to wake_write
  base::UniqueFd wake_write;
  int port = 0;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

WsListener::WsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsListener::~WsListener() = default;

base::Result<std::unique_ptr<WsListener>> WsListener::Open(const std::string& host,
                                                           const std::string& port,
                                                           std::string path, OnUpgrade on_upgrade,
                                                           std::shared_ptr<const TlsContext> tls) {
  auto impl = std::make_unique<Impl>();
  impl->shared->path = std::move(path);
  impl->shared->on_upgrade = std::move(on_upgrade);
  impl->shared->tls = std::move(tls);
  std::string where = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  auto fd = TcpListen(where + ":" + port);
  if (!fd.ok()) return fd.status();
  impl->fd = std::move(*fd);
  // Accepting never blocks: a connection that goes between poll and accept
  // must not hold up Stop.
  int flags = ::fcntl(impl->fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(impl->fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Status::FromErrno("fcntl", errno);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::Status::FromErrno("pipe", errno);
  impl->wake_read.Reset(pipe_fds[0]);
  impl->wake_write.Reset(pipe_fds[1]);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(impl->fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    impl->port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return std::unique_ptr<WsListener>(new WsListener(std::move(impl)));
}

int WsListener::port() const { return impl_->port; }

base::Status WsListener::Serve() {
  base::Status result;
  for (;;) {
    pollfd p[2] = {{impl_->fd.get(), POLLIN, 0}, {impl_->wake_read.get(), POLLIN, 0}};
    if (base::RetryEintr([&] { return ::poll(p, 2, -1); }) < 0) {
      result = base::Status::FromErrno("accept: poll", errno);
      break;
    }
    if (p[1].revents) break;
    int c = ::accept4(impl_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // A connection reset while queued, or one taken by a racing poll, is
      // nobody's fault; running out of descriptors or memory passes.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::poll(nullptr, 0, 20);
        continue;
      }
      result = base::Status::FromErrno("accept", errno);
      break;
    }
    base::UniqueFd conn(c);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto& sh = impl_->shared;
    {
      base::MutexLock lock(&sh->mu);
      if (sh->handshakes >= kMaxHandshakes) continue;  // closed at once
      ++sh->handshakes;
    }
    std::thread(RunConnection, sh, std::move(conn)).detach();
  }
  auto& sh = impl_->shared;
  base::MutexLock lock(&sh->mu);
  while (sh->handshakes > 0) sh->cv.Wait();
  return result;
}

void WsListener::Stop() {
  const char b = 0;
  // Already woken when the pipe is full.
  (void)!::write(impl_->wake_write.get(), &b, 1);
}

}  // namespace glimra
