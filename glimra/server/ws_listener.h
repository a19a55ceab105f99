// WsListener: the HTTP server that upgrades requests to WebSocket viewers.
//
// Accepts TCP connections and gives each a thread of its own, which runs the
// TLS handshake when the listener has a certificate, reads one HTTP request
// and, when it is a valid RFC 6455 (version 13) upgrade for the served path,
// answers it and runs the owner's callback with the new stream; when the
// callback returns the stream is closed. The thread that upgraded a viewer
// is the one that reads it from then on. Refusals: 404 for a
// path outside the served one, 403 for a missing, empty or unparsable Origin,
// 400 for any other handshake fault. A viewer that offers the subprotocol
// "binary" gets it selected; one that offers none gets none.
//
// Ownership: the listener owns its listening socket; each upgraded stream is
// owned by the callback (shared, so writers elsewhere may hold it).
// Thread-safety: Serve runs on one caller thread; Stop and port() may be
// called from any thread.
#ifndef VELTO_GLIMRA_SERVER_WS_LISTENER_H_
#define VELTO_GLIMRA_SERVER_WS_LISTENER_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "glimra/common/stream.h"
#include "glimra/server/ws_transport.h"
#include "lib/base/status.h"

namespace glimra {

class WsListener {
 public:
  // `session_path` is the request path, percent-decoded, without its query.
  using OnUpgrade =
      std::function<void(std::shared_ptr<Stream> stream, const std::string& session_path)>;

  // Binds `host`:`port` (an empty host means all interfaces). `path` is the
  // served path: "/" serves every path, one ending in "/" serves that subtree,
  // any other exactly itself. With `tls`, every connection speaks TLS.
  static base::Result<std::unique_ptr<WsListener>> Open(
      const std::string& host, const std::string& port, std::string path, OnUpgrade on_upgrade,
      std::shared_ptr<const TlsContext> tls = nullptr);
  static constexpr int kMaxHandshakes = 256;
  ~WsListener();

  // The bound port (useful when 0 was asked for).
  int port() const;
  // Serves until Stop() and until every connection still before its upgrade
  // has been upgraded or refused, or until accepting fails for good; returns
  // that failure.
  base::Status Serve();
  // Stops accepting; connections already upgraded carry on.
  void Stop();

  struct Impl;

 private:
  explicit WsListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True for an Origin header value that parses as a URL: an absolute URL with
// a scheme, or an absolute path.
bool OriginParses(std::string_view origin);

// "/abc" for the request target "/abc?x=1"; percent escapes decoded.
std::string RequestPath(std::string_view target);

}  // namespace glimra

#endif  // VELTO_GLIMRA_SERVER_WS_LISTENER_H_
