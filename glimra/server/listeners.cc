#include "glimra/server/listeners.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "glimra/logger/logger.h"
#include "glimra/server/server_conn.h"
#include "glimra/server/ws_listener.h"
#include "lib/base/net.h"
#include "lib/base/syscall.h"

namespace glimra {
namespace {

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

namespace {

void AskEnd(const ServerConfig* cfg, int status) {
  if (cfg->EndProcess) cfg->EndProcess(status);
}

}  // namespace

base::Result<base::UniqueFd> TcpListen(const std::string& url) { return base::ListenTcp(url); }

base::Status TcpAcceptLoop(int listen_fd, const ServerConfig* cfg) {
  for (;;) {
    int fd = base::RetryEintr([&] { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd < 0) {
      // A connection reset while queued is the viewer's problem, not ours.
      if (errno == ECONNABORTED) continue;
      return base::Status::FromErrno("accept", errno);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto stream = std::make_shared<FdStream>(base::UniqueFd(fd));
    // A TCP viewer that fails its set-up is only closed.
    std::thread([stream, cfg] {
      attachNewServerConn(stream, cfg, kDummySession).IgnoreError();
    }).detach();
  }
}

base::Status TcpServe(const std::string& url, const ServerConfig* cfg) {
  auto fd = TcpListen(url);
  if (!fd.ok()) {
    logger::DiagPrintf("Error listen. %v", fd.status());
    AskEnd(cfg, 1);
    return fd.status();
  }
  return TcpAcceptLoop(fd->get(), cfg);
}

void wsHandlerFunc(std::shared_ptr<Stream> ws, const ServerConfig* cfg,
                   const std::string& sessionId) {
  if (auto s = attachNewServerConn(std::move(ws), cfg, sessionId); !s.ok()) {
    logger::DiagPrintf("Error attaching new connection. %v", s);
    AskEnd(cfg, 1);
  }
}

FirstConnectionTimer::FirstConnectionTimer(std::chrono::milliseconds timeout,
                                           std::function<void()> on_timeout) {
  waiter_ = std::thread([this, timeout, on_timeout = std::move(on_timeout)] {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool released;
    {
      base::MutexLock lock(&mu_);
      while (!released_ && cv_.WaitUntil(deadline)) {
      }
      released = released_;
    }
    if (!released) on_timeout();
  });
}

FirstConnectionTimer::~FirstConnectionTimer() {
  Release();
  if (!waiter_.joinable()) return;
  // The timeout's own work may drop the timer; the waiter cannot wait for
  // itself, and touches nothing of the timer once that work has begun.
  if (waiter_.get_id() == std::this_thread::get_id()) {
    waiter_.detach();
  } else {
    waiter_.join();
  }
}

void FirstConnectionTimer::Release() {
  {
    base::MutexLock lock(&mu_);
    if (released_) return;
    released_ = true;
  }
  cv_.SignalAll();
}

base::Result<ListenUrl> ParseListenUrl(const std::string& url) {
  auto fail = [&url](const std::string& why) {
    return base::Status::Error("parse \"" + url + "\": " + why);
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  std::string_view rest(url);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  ListenUrl out;
  size_t colon = rest.find(':');
  size_t slash = rest.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    if (colon == 0) return fail("missing protocol scheme");
    rest.remove_prefix(colon + 1);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      size_t end = rest.find('/');
      std::string_view authority = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
      }
      size_t port_colon = authority.rfind(':');
      size_t bracket = authority.rfind(']');
      if (port_colon != std::string_view::npos &&
          (bracket == std::string_view::npos || port_colon > bracket)) {
        std::string_view port = authority.substr(port_colon + 1);
        if (!IsDigits(port)) {
          return fail("invalid port \"" + std::string(authority.substr(port_colon)) +
                      "\" after host");
        }
        out.host = std::string(authority.substr(0, port_colon));
        out.port = std::string(port);
      } else {
        out.host = std::string(authority);
      }
    }
  }
  out.path = rest.empty() ? "/" : std::string(rest);
  return out;
}

base::Status WsServer::Listen(std::string urlStr, WsHandler handlerFunc) {
  if (urlStr.empty()) urlStr = "/";
  auto u = ParseListenUrl(urlStr);
  if (!u.ok()) {
    // Only a malformed port can get here; without its listener the proxy
    // would wait for viewers that cannot arrive, so it ends instead.
    logger::Errorf("error while parsing url: %v", u.status());
    AskEnd(cfg_, 1);
    return u.status();
  }
  // Lives as long as the process; only the first viewer releases it.
  const ServerConfig* cfg = cfg_;
  auto* timer =
      new FirstConnectionTimer(std::chrono::seconds(cfg_->PreTimeOut), [cfg] { AskEnd(cfg, 0); });
  timer->Detach();
  auto on_upgrade = [timer, cfg, handlerFunc](std::shared_ptr<Stream> ws, const std::string& path) {
    timer->Release();
    handlerFunc(std::move(ws), cfg, path.empty() ? std::string() : path.substr(1));
  };
  auto fail = [cfg](const base::Status& s) {
    std::string line = "ListenAndServe: " + s.message() + "\n";
    // Standard error is the last place to report to; nothing else to do.
    base::WriteAll(STDERR_FILENO, line).IgnoreError();
    AskEnd(cfg, 2);
    return s;
  };
  std::string port = u->port.empty() ? (tls_ ? "443" : "80") : u->port;
  auto listener = WsListener::Open(u->host, port, u->path, on_upgrade, tls_);
  if (!listener.ok()) return fail(listener.status());
  base::Status s = (*listener)->Serve();
  return fail(s.ok() ? base::Status::Error("http: Server closed") : s);
}

base::Status WsServe(const std::string& url, const ServerConfig* cfg,
                     std::shared_ptr<const TlsContext> tls) {
  return WsServer(cfg, std::move(tls)).Listen(url, wsHandlerFunc);
}

}  // namespace glimra
