// Line-framed TCP transport, listening half: TCPServer accepts connections,
// gives each one a TCPClientInfo and a thread of its own, and reports the
// connection, every received line (with its line feed) and the end of the
// connection to its owner through three callbacks.
//
// Ownership: TCPServer owns its listening socket and its accept loop. Each
// accepted connection is owned jointly (shared_ptr) by its connection thread
// and by whatever lists the owner keeps; the connection thread shuts the
// socket down when its read loop ends, and the descriptor is released with
// the last owner, so a late write can never reach a socket that reused its
// number. The callbacks and the state they
// need are shared with the connection threads, so a TCPServer may be
// destroyed while its connections still run.
//
// Threads: one accept thread (the caller of Listen), one thread per
// connection that runs all three callbacks of that connection in order.
// TCPConn::Write and TCPConn::Close are safe from any thread; writes to one
// connection are serialised, so lines never interleave. The Accept flag of
// every server and the Online flag of every TCPClient are guarded by
// TransportLock().
#ifndef VELTO_LIB_TCP_SERVER_H_
#define VELTO_LIB_TCP_SERVER_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/mutex.h"
#include "lib/base/status.h"
#include "lib/base/unique_fd.h"
#include "lib/tls_context.h"

struct ssl_st;

namespace lib {

// The one library-wide lock of the transport.
base::Mutex& TransportLock();

// Error texts a connection's read loop ends with (besides errno texts).
inline constexpr std::string_view kErrEndOfStream = "EOF";
inline constexpr std::string_view kErrDeadline = "i/o timeout";
inline constexpr std::string_view kErrClosed = "use of closed network connection";

// Raises the soft RLIMIT_NOFILE to the hard limit; programs call it once at
// start so that thousands of connections fit. Returns the new soft limit.
base::Result<long> RaiseFileLimit();

// Starts `fn` on a detached thread with a stack of `stack_size` bytes.
base::Status SpawnDetached(std::function<void()> fn, size_t stack_size);

// One connected TCP socket, plaintext or TLS: deadline-aware line reads,
// serialised writes. A TLS connection's OpenSSL object is owned here and
// used under tls_mu_, so the reader and a writer may run at once; the
// socket is then non-blocking and every wait is a poll.
class TCPConn {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TCPConn(base::UniqueFd fd);
  ~TCPConn();
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  // The next read fails with kErrDeadline once `deadline` has passed; the
  // time keeps running while the owner's callbacks run. Clock::time_point{}
  // clears it. Owners set it on the connection's own thread (from its
  // callbacks); set from elsewhere it counts from the reader's next wait.
  void SetReadDeadline(Clock::time_point deadline);
  void SetReadDeadlineIn(std::chrono::milliseconds from_now);

  // Accepting side, before the first read: the first read looks at the
  // first byte and runs the TLS handshake when it starts a TLS record, or
  // goes on in plaintext (kAllow) or refuses the connection (kRequire).
  // Detection and handshake count against the read deadline.
  void ExpectTls(TlsMode mode, std::shared_ptr<const TlsContext> context);

  // Connecting side: runs the handshake now, verifying the server's
  // certificate against `server_name` (a DNS name or an IP address),
  // within `deadline`. Nothing else has been written when it fails.
  base::Status StartClientTls(std::shared_ptr<const TlsContext> context,
                              const std::string& server_name, Clock::time_point deadline);

  // True once a TLS handshake has completed; PeerIdentity is then the
  // common name of the peer's verified certificate (never empty on the
  // accepting side). Safe from any thread.
  bool Authenticated() const { return authenticated_.load(std::memory_order_acquire); }
  // False while an ExpectTls connection is still undecided, and for good
  // once it has been refused (plaintext under kRequire, failed handshake).
  bool Negotiated() const { return negotiated_.load(std::memory_order_acquire); }
  const std::string& PeerIdentity() const {
    static const std::string kNone;
    return Authenticated() ? peer_identity_ : kNone;
  }

  // Writes all of `data` as one unit: no other write to this connection
  // starts before it ends. A failed write leaves the connection as it is.
  // On an ExpectTls connection it fails until the first read has settled
  // TLS or plaintext.
  base::Status Write(std::string_view data);

  // Shuts the socket down (after a TLS close_notify when no write is under
  // way): a blocked read ends with kErrClosed and later writes fail. The
  // descriptor itself is released with the last owner.
  base::Status Close();
  bool closed() const { return closed_.load(); }

  // Waits until the peer has acknowledged every byte written so far (the
  // socket's send queue is empty), polling, until `deadline`. Fails with
  // kClosed when the connection ends first (a reset empties the queue too)
  // and with kDeadline when time runs out; the bytes may then have arrived
  // or not. Safe from any thread.
  base::Status WaitAcknowledged(Clock::time_point deadline) const;

  // Peer address as "host:port" ("[v6]:port" for IPv6).
  const std::string& RemoteAddr() const { return remote_; }
  int fd() const { return fd_.get(); }

  // Reads up to and including the next line feed into `line` (no length
  // limit). On error the bytes after the last line feed are dropped.
  // Only one thread reads.
  base::Status ReadLine(std::string& line);

 private:
  // Appends what the socket has to buf_, waiting within the read deadline.
  base::Status ReadSome();
  base::Status ReadSomeTls();
  // Server side: first-byte detection and handshake (reader thread).
  base::Status Negotiate();
  base::Status Handshake(bool accepting, Clock::time_point deadline);
  // Polls for `events`; false when `deadline` (0 = none) passed first.
  base::Result<bool> WaitFor(short events, int64_t deadline_ns);

  base::UniqueFd fd_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_ns_{0};  // steady clock; 0 = none
  std::mutex write_mu_;                  // serialises Write
  std::string buf_;                      // read side, reader thread only
  size_t buf_pos_ = 0;

  // Set by ExpectTls before the reader starts, then reader thread only.
  TlsMode expect_ = TlsMode::kOff;
  std::shared_ptr<const TlsContext> context_;
  base::Mutex tls_mu_;
  ssl_st* tls_ PT_GUARDED_BY(tls_mu_) = nullptr;  // one session call at a time
  std::string peer_identity_;                     // written once, before authenticated_
  std::atomic<bool> authenticated_{false};
  std::atomic<bool> negotiated_{true};
};

// One accepted connection.
class TCPClientInfo {
 public:
  explicit TCPClientInfo(std::shared_ptr<TCPConn> conn) : conn_(std::move(conn)) {}

  TCPConn& Conn() const { return *conn_; }

  base::Status Close() { return conn_->Close(); }
  // Writes `message` unchanged (callers include the line feed).
  base::Status Send(std::string_view message) { return conn_->Write(message); }

 private:
  std::shared_ptr<TCPConn> conn_;
};

using ClientPtr = std::shared_ptr<TCPClientInfo>;

class TCPServer {
 public:
  using ConnectCallback = std::function<void(const ClientPtr&)>;
  using MessageCallback = std::function<void(const ClientPtr&, const std::string& line)>;
  using CloseCallback = std::function<void(const ClientPtr&, const base::Status& error)>;

  static constexpr size_t kDefaultStackSize = 256 * 1024;

  // NewTCPServer: callbacks do nothing, Accept is false.
  explicit TCPServer(std::string address);
  ~TCPServer();
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  // Set before Listen, never afterwards.
  void OnNewTCPClientInfo(ConnectCallback cb);
  void OnNewMessage(MessageCallback cb);
  void OnTCPClientInfoConnectionClosed(CloseCallback cb);
  void SetThreadStackSize(size_t bytes);
  // TLS for every accepted connection (see TCPConn::ExpectTls); off by
  // default, when the bytes on the wire are the plaintext lines alone.
  void SetTls(TlsMode mode, std::shared_ptr<const TlsContext> context);

  // Accept = true under TransportLock().
  void Start();
  void SetAccept(bool accept);
  bool Accept() const;

  // An address "unix:/path" listens on a Unix-domain socket instead: any
  // socket file already there is replaced, and the new one is readable and
  // writable by its owner only (0600), or with a group by that group too
  // (0660), before it accepts anything. Stop removes it. Set before Bind.
  void SetUnixSocketGroup(std::optional<gid_t> group);

  // Opens the listening socket. Listen calls it when the owner has not;
  // owners call it first to report a failure at start, tests to learn the
  // port of "host:0".
  base::Status Bind();
  // Port actually bound (after Bind), 0 before and for Unix sockets.
  int Port() const;

  // The accept loop; returns after Stop, or at once with the error of a
  // socket that cannot be opened.
  base::Status Listen();
  // Ends the accept loop and closes the listening socket (removing a Unix
  // socket's file); connections already accepted go on.
  void Stop();

  const std::string& address() const { return address_; }

  struct Shared;  // callbacks and flags shared with connection threads

 private:
  std::string address_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace lib

#endif  // VELTO_LIB_TCP_SERVER_H_
