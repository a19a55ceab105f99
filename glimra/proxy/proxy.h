// The proxy object: builds the viewer-side configuration, runs the
// listeners and, for every viewer that has passed the security step, opens
// a target connection of its own and chains the two connections' segment
// streams (and a recorder, when recording) to each other.
//
// Ownership: the proxy owns the ServerConfig that every viewer connection
// points at, and must outlive the listeners (in the program it lives for
// the whole process). Each viewer's target connection, relays and recorder
// are held by the two connections' listener lists.
//
// Threads: StartListening runs on the caller's thread; the hook runs on
// each viewer's task. The session's status is written by every hook and
// read by nothing but tests, hence atomic.
#ifndef VELTO_GLIMRA_PROXY_PROXY_H_
#define VELTO_GLIMRA_PROXY_PROXY_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "glimra/client/client_conn.h"
#include "glimra/server/server_config.h"
#include "glimra/server/server_conn.h"
#include "lib/base/status.h"

namespace glimra {

enum SessionStatus : int {
  SessionStatusInit = 0,
  SessionStatusActive = 1,
  SessionStatusError = 2,
};

enum SessionType : int {
  SessionTypeRecordingProxy = 0,
  SessionTypeReplayServer = 1,
  SessionTypeProxyPass = 2,
};

struct VncSession {
  std::string Target;  // host:port, or a Unix socket path beginning with "/"
  std::string TargetHostname;
  std::string TargetPort;
  std::string TargetPassword;  // never logged
  std::string ID;
  std::atomic<SessionStatus> Status{SessionStatusInit};
  SessionType Type = SessionTypeProxyPass;
  std::string ReplayFilePath;

  // Target, or TargetHostname:TargetPort when both are set.
  std::string TargetAddress() const;
};

class Glimra {
 public:
  std::string TCPListeningURL;
  std::string WsListeningURL;
  std::string RecordingDir;
  std::string ProxyVncPassword;  // never logged
  std::shared_ptr<VncSession> SingleSession;
  bool UsingSessions = false;
  int PreTimeout = 600;

  // Runs when a viewer's target connection ends. Unset: every recording is
  // completed and the process ends with status 2.
  std::function<void()> OnTargetEnd;

  // Builds the configuration and runs the listeners; returns when the
  // listener of the calling thread returns.
  base::Status StartListening();

  // The viewer-side configuration as the proxy fills it. Built once by
  // StartListening (or by a test) and kept for the life of the proxy.
  const ServerConfig& BuildServerConfig();

  // The new-connection hook: one call per viewer, after security.
  base::Status newServerConnHandler(const ServerConfig& cfg,
                                    const std::shared_ptr<ServerConn>& sconn);
  // Dials `target` (Unix socket or TCP) and prepares a target connection
  // without starting its handshake.
  base::Result<std::shared_ptr<ClientConn>> createClientConnection(const std::string& target,
                                                                   const std::string& vncPass);
  std::shared_ptr<VncSession> getProxySession(const std::string& sessionId);

 private:
  std::unique_ptr<ServerConfig> cfg_;
};

// Viewer to target: relays the viewer's parsed messages. Only SetPixelFormat
// is looked into (its format is also the one the target's updates are then
// parsed in); SetEncodings keeps only the encodings the target side can
// follow. Runs on the viewer's task.
class ClientUpdater : public SegmentConsumer {
 public:
  explicit ClientUpdater(std::shared_ptr<ClientConn> conn) : Conn(std::move(conn)) {}
  base::Status Consume(const RfbSegment& seg) override;
  std::shared_ptr<ClientConn> Conn;
};

// Target to viewer: the target's bytes, unchanged, gathered into large
// writes. A write goes out whenever the target side has nothing more
// buffered to parse (so no byte waits for more input), at the end of a
// message, and whenever kFlushBytes are pending. Runs on the target
// connection's reading task.
class ServerUpdater : public SegmentConsumer {
 public:
  static constexpr size_t kFlushBytes = 256 * 1024;

  // `pending_input` tells how many bytes the target side holds unparsed;
  // unset, every piece is written at once.
  ServerUpdater(std::shared_ptr<ServerConn> conn, std::function<size_t()> pending_input)
      : Conn(std::move(conn)), pending_input_(std::move(pending_input)) {}
  base::Status Consume(const RfbSegment& seg) override;
  std::shared_ptr<ServerConn> Conn;

 private:
  base::Status Flush();
  std::function<size_t()> pending_input_;
  std::vector<uint8_t> out_;
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_PROXY_PROXY_H_
