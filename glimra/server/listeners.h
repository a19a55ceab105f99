// The two viewer listeners: plain TCP and WebSocket, with the WebSocket
// listener's first-connection timer.
//
// Both run every viewer in a task of its own through attachNewServerConn and
// share one ServerConfig, which must outlive them (the proxy keeps it for
// the life of the process).
//
// The ends of the process decided here, each asked of cfg->EndProcess
// (nothing here ends the process itself):
//   - TCP listen fails: diagnostic line "Error listen. <err>", status 1.
//   - The WebSocket address does not parse: error line "error while parsing
//     url: <err>", status 1.
//   - The WebSocket HTTP server cannot listen or stops: "ListenAndServe:
//     <err>" on standard error, status 2.
//   - A WebSocket viewer's set-up fails (handshake, hook): diagnostic line
//     "Error attaching new connection. <err>", status 1.
//   - No WebSocket viewer within PreTimeOut seconds: status 0, silently.
// A TCP viewer whose set-up fails is only closed.
#ifndef VELTO_GLIMRA_SERVER_LISTENERS_H_
#define VELTO_GLIMRA_SERVER_LISTENERS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "glimra/common/stream.h"
#include "glimra/server/server_config.h"
#include "glimra/server/ws_transport.h"
#include "lib/base/mutex.h"
#include "lib/base/status.h"
#include "lib/base/unique_fd.h"

namespace glimra {

// Listens on `url` (":port" for all interfaces, or "host:port") and accepts
// viewers until accepting fails; returns that error.
base::Status TcpServe(const std::string& url, const ServerConfig* cfg);

// The parts of TcpServe, apart for tests: opening the listening socket, and
// the accept loop (which returns when accepting fails, e.g. after the
// socket has been shut down).
base::Result<base::UniqueFd> TcpListen(const std::string& url);
base::Status TcpAcceptLoop(int listen_fd, const ServerConfig* cfg);

// Runs one WebSocket viewer: the stream, the configuration and the session
// identifier taken from the request path.
using WsHandler = std::function<void(std::shared_ptr<Stream> ws, const ServerConfig* cfg,
                                     const std::string& sessionId)>;

// The handler WsServe uses: attachNewServerConn, and the end of the process
// with status 1 when it fails.
void wsHandlerFunc(std::shared_ptr<Stream> ws, const ServerConfig* cfg,
                   const std::string& sessionId);

class WsServer {
 public:
  // With `tls`, viewers connect over TLS (wss://).
  explicit WsServer(const ServerConfig* cfg, std::shared_ptr<const TlsContext> tls = nullptr)
      : cfg_(cfg), tls_(std::move(tls)) {}
  // Serves WebSocket viewers on `urlStr` (e.g. "http://0.0.0.0:6080/";
  // empty means "/") after arming the first-connection timer. Every way
  // out asks for the end of the process (see above); Listen returns the
  // cause when that request comes back.
  base::Status Listen(std::string urlStr, WsHandler handlerFunc);

 private:
  const ServerConfig* cfg_;
  std::shared_ptr<const TlsContext> tls_;
};

// WsServer(cfg, tls).Listen(url, wsHandlerFunc).
base::Status WsServe(const std::string& url, const ServerConfig* cfg,
                     std::shared_ptr<const TlsContext> tls = nullptr);

// The first-connection timer and the waiter that acts on it. When the timer
// fires before Release, `on_timeout` runs on the waiter's thread (in the
// program it ends the process with status 0). Release stops the timer and
// ends the waiter; only the first call does anything and no call blocks.
class FirstConnectionTimer {
 public:
  FirstConnectionTimer(std::chrono::milliseconds timeout, std::function<void()> on_timeout);
  ~FirstConnectionTimer();
  void Release();
  // Lets the waiter run on without being joined, for a timer that lives as
  // long as the process.
  void Detach() { waiter_.detach(); }

 private:
  base::Mutex mu_;
  base::CondVar cv_{&mu_};
  bool released_ GUARDED_BY(mu_) = false;
  std::thread waiter_;
};

// The parts of a listen URL that the WebSocket listener uses.
struct ListenUrl {
  std::string host;  // may be empty: all interfaces
  std::string port;  // may be empty: the HTTP port
  std::string path;  // "/" at least
};
// Parses "scheme://host:port/path" or a bare "/path"; the error text
// describes the fault, as the log line shows it.
base::Result<ListenUrl> ParseListenUrl(const std::string& url);

}  // namespace glimra

#endif  // VELTO_GLIMRA_SERVER_LISTENERS_H_
