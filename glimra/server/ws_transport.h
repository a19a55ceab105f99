// Transport: the byte pipe under a WebSocket viewer, either the accepted
// socket itself or a TLS session over it, and TlsContext, the server
// certificate and key that TLS sessions are accepted with.
//
// A Transport owns its socket (and its TLS session). One reader and one
// writer may use it at the same time (the WebSocket stream above keeps
// writers to one at a time); Shutdown may come from any thread and wakes a
// blocked reader. Plain reads and writes are one system call each, with no
// lock. TLS calls share one session, so they take turns under a lock that
// is held only for a non-blocking call, never while waiting for the socket.
//
// TlsContext is immutable once loaded and shared by every accepted session.
#ifndef VELTO_GLIMRA_SERVER_WS_TRANSPORT_H_
#define VELTO_GLIMRA_SERVER_WS_TRANSPORT_H_

#include <sys/uio.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "lib/base/status.h"
#include "lib/base/unique_fd.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace glimra {

class SplicePipe;

class Transport {
 public:
  virtual ~Transport() = default;
  // Reads at least one byte; 0 means the peer has ended the stream.
  virtual base::Result<size_t> ReadSome(std::span<uint8_t> buf) = 0;
  // Writes every byte of `pieces`, in order.
  virtual base::Status WriteAll(std::span<const iovec> pieces) = 0;
  // Whether WriteSpliced works: the socket carries the bytes as they are.
  virtual bool CanSplice() const { return false; }
  // Writes `head` and then the batch `pipe` has taken, as one WriteAll of
  // both would.
  virtual base::Status WriteSpliced(std::span<const uint8_t> head, SplicePipe& pipe);
  // Bounds each later wait for the peer (zero: no bound). A wait that runs
  // out fails with kDeadline. Used while the upgrade is read and answered.
  virtual void SetTimeout(std::chrono::milliseconds timeout) = 0;
  // Ends our direction (after the close frame); reads go on.
  virtual void ShutdownWrite() = 0;
  // Ends both directions at once; a blocked reader wakes with an end.
  virtual void Shutdown() = 0;
};

// The socket as it is; `fd` must be a blocking, connected stream socket.
std::unique_ptr<Transport> NewPlainTransport(base::UniqueFd fd);

class TlsContext {
 public:
  // Loads a PEM certificate chain and its private key. The error names the
  // file and the fault, as the program's exit line shows it.
  static base::Result<std::shared_ptr<TlsContext>> Load(const std::string& cert_file,
                                                        const std::string& key_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Runs the server side of the TLS handshake on `fd` within `timeout`.
  base::Result<std::unique_ptr<Transport>> Accept(base::UniqueFd fd,
                                                  std::chrono::milliseconds timeout) const;

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_SERVER_WS_TRANSPORT_H_
