// Line-framed TCP transport, connecting half: TCPClient dials with a
// timeout, hands every received line (with its line feed) to a thread of its
// own, writes whole lines and holds outgoing lines back while offline. It
// never reconnects by itself; its owner calls Connect again.
//
// Ownership: the client owns its current connection and its reader thread.
// It must outlive them: the destructor closes the connection and waits for
// the reader and for every line thread still running (so it must not run
// on one of them).
//
// Threads: Send, SendNoWait, IsOnline and SetOnline are safe from any
// thread; Online is guarded by the library-wide TransportLock(). Connect is
// called by one owner thread at a time, only while the client is offline.
// The connect callback runs on the caller of Connect, the close callback on
// the reader thread, each line callback on a new thread (they may overlap).
#ifndef VELTO_LIB_TCP_CLIENT_H_
#define VELTO_LIB_TCP_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/mutex.h"
#include "lib/base/status.h"
#include "lib/tcp_server.h"

namespace lib {

class TCPClient {
 public:
  using ConnectCallback = std::function<void(TCPClient&)>;
  using MessageCallback = std::function<void(TCPClient&, const std::string& line)>;
  using CloseCallback = std::function<void(TCPClient&, const base::Status& error)>;

  static constexpr size_t kLineThreadStackSize = 1024 * 1024;

  TCPClient() = default;
  ~TCPClient();
  TCPClient(const TCPClient&) = delete;
  TCPClient& operator=(const TCPClient&) = delete;

  // Peer "host:port", connect timeout in seconds; marks the client offline.
  void Init(std::string server_address, int timeout_seconds);

  // TLS on every later Connect: the server's certificate must verify
  // against the context's authority and carry `server_name`. A null
  // context turns TLS off again.
  void SetTls(std::shared_ptr<const TlsContext> context, std::string server_name);

  // TCP_USER_TIMEOUT on every later Connect: a connection with data the
  // peer has not acknowledged for this long is ended by the system, so a
  // dead link is noticed even while writes still fit the buffer. Zero
  // keeps the system's default.
  void SetUserTimeout(std::chrono::milliseconds timeout) { user_timeout_ = timeout; }

  void OnNewMessage(MessageCallback cb);
  void OnTCPClientConnect(ConnectCallback cb);
  // Marks the client offline, then stores the callback.
  void OnTCPClientConnectionClosed(CloseCallback cb);

  // Dials (and with TLS completes the handshake, both within the timeout);
  // on success marks the client online, runs the connect callback on this
  // thread and then starts the reader. A failed dial or handshake changes
  // nothing, and nothing of the owner's has been sent.
  base::Status Connect();

  // Appends one line feed and writes the message in one write, waiting
  // (logging "Wait online..." every 2 s) while offline. A failed write closes
  // the connection.
  base::Status Send(std::string_view message);
  // Same, but returns an error at once, writing nothing, while offline.
  base::Status SendNoWait(std::string_view message);
  // As Send, then waits (at most `bound`) until the server's side has
  // acknowledged every byte written on that connection. An error means the
  // line may or may not have arrived.
  base::Status SendAcknowledged(std::string_view message, std::chrono::milliseconds bound);

  bool IsOnline() const;
  void SetOnline(bool online);

  // Closes the current connection; the reader then stops and runs the
  // close callback.
  base::Status Close();

  const std::string& address() const { return address_; }

 private:
  // Sleeps while offline, logging "Wait online..." every interval.
  void WaitOnline() const;
  // Writes on the current connection; `used` receives it.
  base::Status SendOn(std::string_view message, std::shared_ptr<TCPConn>* used = nullptr);
  void ReadLoop(std::shared_ptr<TCPConn> conn);
  std::shared_ptr<TCPConn> CurrentConn() const;

  std::string address_;
  std::chrono::seconds timeout_{0};
  std::shared_ptr<const TlsContext> tls_;  // set before Connect, owner thread
  std::string tls_server_name_;
  std::chrono::milliseconds user_timeout_{0};  // set before Connect, owner thread
  bool online_ GUARDED_BY(TransportLock()) = false;

  ConnectCallback on_connect_ = [](TCPClient&) {};
  CloseCallback on_close_ = [](TCPClient&, const base::Status&) {};
  MessageCallback on_message_ = [](TCPClient&, const std::string&) {};

  mutable base::Mutex conn_mu_;
  std::shared_ptr<TCPConn> conn_ GUARDED_BY(conn_mu_);
  std::thread reader_;

  base::Mutex lines_mu_;
  base::CondVar lines_cv_{&lines_mu_};
  int running_lines_ GUARDED_BY(lines_mu_) = 0;

  // Interval of the "Wait online..." loop.
  static constexpr std::chrono::milliseconds kWaitInterval{2000};
};

}  // namespace lib

#endif  // VELTO_LIB_TCP_CLIENT_H_
