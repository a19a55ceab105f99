// The proxy object: builds the viewer-side configuration, runs the
// listeners and, for every viewer that has passed the security step, opens
// a target connection of its own and chains the two connections' segment
// streams (and a recorder, when recording) to each other.
//
// Ownership: the proxy owns the ServerConfig that every viewer connection
// points at, and must outlive the listeners (in the program it lives for
// the whole process). The count of live sessions is shared with every
// session's link, whose end may come on a target's reading thread after the
// proxy is gone. Each viewer's target connection, relays and recorder are
// held by the two connections' listener lists.
//
// Sessions: each viewer has its own target connection, asked for with the
// viewer's own shared flag. Whichever of the two ends first ends that
// session and closes the other; the process ends (through EndProcess) only
// when the target of the last live session ended (status 2), or when no
// viewer came back within the idle time after the last one left (status 0,
// with a WebSocket listener, as for the first connection).
//
// Threads: StartListening runs on the caller's thread; the hook runs on
// each viewer's task. The hooks under way and the end requests under way
// (EndProcess, called from any listener, session or timer thread) are
// counted; the destructor stops new ones and waits, bounded, for those to
// return, since they use the proxy's members and its EndProcess. The
// session's status is written by every hook and read by nothing but tests,
// hence atomic.
#ifndef VELTO_GLIMRA_PROXY_PROXY_H_
#define VELTO_GLIMRA_PROXY_PROXY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "glimra/client/client_conn.h"
#include "glimra/logger/logger.h"
#include "glimra/proxy/relay_stream.h"
#include "glimra/proxy/viewer_sessions.h"
#include "glimra/server/server_config.h"
#include "glimra/server/server_conn.h"
#include "glimra/server/ws_transport.h"
#include "lib/base/mutex.h"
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

class SessionLink;

// Calls into an object that other threads may still make while it goes:
// each runs between a successful Enter and its Leave; Close refuses later
// ones and waits for those under way.
class InFlightCalls {
 public:
  // False once closed: the call must not be made.
  bool Enter() EXCLUDES(mu_);
  void Leave() EXCLUDES(mu_);
  // Returns true when none is under way by the deadline.
  bool Close(std::chrono::milliseconds timeout) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar done_{&mu_};
  bool closed_ GUARDED_BY(mu_) = false;
  int running_ GUARDED_BY(mu_) = 0;
};

class Glimra {
 public:
  Glimra() = default;
  Glimra(const Glimra&) = delete;
  Glimra& operator=(const Glimra&) = delete;
  // No hook runs and no end is asked for from here on; waits up to
  // kCallsWait for the hooks and end requests under way to return.
  ~Glimra();
  static constexpr std::chrono::seconds kCallsWait{10};

  std::string TCPListeningURL;
  std::string WsListeningURL;
  // Set: the WebSocket port speaks TLS with this certificate.
  std::shared_ptr<const TlsContext> WsTls;
  std::string RecordingDir;
  std::string ProxyVncPassword;  // never logged
  std::shared_ptr<VncSession> SingleSession;
  bool UsingSessions = false;
  int PreTimeout = 600;

  // Asks the program to end the process with a status (the listeners' ends
  // and the session ends above). Set before BuildServerConfig; tests watch
  // it instead of ending.
  std::function<void(int status)> EndProcess;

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
  // without starting its handshake. `relay`, when given, receives the
  // connection's stream, which relays to the viewer once attached. The
  // connection asks for shared access when `shared`; `on_end` runs on its
  // reading thread when it ends.
  base::Result<std::shared_ptr<ClientConn>> createClientConnection(
      const std::string& target, const std::string& vncPass, RelayStream** relay = nullptr,
      bool shared = false, std::function<void()> on_end = {});

  // The live sessions (built with the configuration).
  const ViewerSessions& Sessions() const { return *SessionsRef(); }

  // For the end of the process: closes every live session's target
  // connection, whose reading loop then parses (and records) what was
  // already relayed to the viewer before it ends, and waits up to `timeout`
  // for those loops. No session end asks for an end of the process after
  // this.
  void FinishSessions(std::chrono::milliseconds timeout);

  std::shared_ptr<VncSession> getProxySession(const std::string& sessionId);

 private:
  // The hook's part for a proxy session: recorder, target connection,
  // relays.
  base::Status joinTarget(VncSession& session, const std::shared_ptr<ServerConn>& sconn,
                          const std::shared_ptr<ViewerSessions>& sessions);

  // Null before BuildServerConfig. Locked because FinishSessions may come
  // on the program's signal thread at any time.
  std::shared_ptr<ViewerSessions> SessionsRef() const EXCLUDES(sessions_mu_);

  std::unique_ptr<ServerConfig> cfg_;
  mutable base::Mutex sessions_mu_;
  std::shared_ptr<ViewerSessions> sessions_ GUARDED_BY(sessions_mu_);
  // Shared with the end requests handed to the configuration and the
  // sessions, which may outlive the proxy.
  const std::shared_ptr<InFlightCalls> calls_ = std::make_shared<InFlightCalls>();
  base::Mutex links_mu_;
  std::vector<std::weak_ptr<SessionLink>> links_ GUARDED_BY(links_mu_);
  // Held from choosing a recording's name to creating its file, so two
  // viewers of the same second never pick the same one.
  base::Mutex recording_mu_;
};

// The path of a new recording: "recording<unix seconds>.rbs" in `dir` (the
// working directory when empty), or, when that file exists, the same name
// with "-1", "-2" and so on before ".rbs". The caller holds a lock from here
// until the file is made, so that no other viewer picks the same name.
std::string NewRecordingPath(const std::string& dir, long long unix_seconds);

// The first end of either side of one session: closes the other side and
// reports the end once.
class SessionLink {
 public:
  SessionLink(std::shared_ptr<ViewerSessions> sessions, std::weak_ptr<ServerConn> viewer)
      : sessions_(std::move(sessions)), viewer_(std::move(viewer)) {}
  void SetTarget(std::weak_ptr<ClientConn> target) { target_ = std::move(target); }
  // Returns false when the session had already ended.
  bool End(ViewerSessions::EndCause cause);
  // Closes the target connection (its loop's end then ends the session).
  void CloseTarget();

 private:
  const std::shared_ptr<ViewerSessions> sessions_;
  const std::weak_ptr<ServerConn> viewer_;
  std::weak_ptr<ClientConn> target_;  // set once, before the target starts
  std::atomic<bool> ended_{false};
};

// Viewer to target: relays the viewer's parsed messages. Only SetPixelFormat
// is looked into (its format is also the one the target's updates are then
// parsed in); SetEncodings keeps only the encodings the target side can
// follow. Runs on the viewer's task.
// The viewer's first message (or its end) also tells the target
// connection's relay that the viewer has its ServerInit and may now be
// written to.
// The viewer's end (its connection-closed segment) ends the session through
// `link` and takes this updater off the viewer's list, which lets the two
// connections go.
class ClientUpdater : public SegmentConsumer {
 public:
  explicit ClientUpdater(std::shared_ptr<ClientConn> conn, RelayStream* relay = nullptr,
                         std::shared_ptr<SessionLink> link = nullptr,
                         std::weak_ptr<MultiListener> viewer_list = {})
      : Conn(std::move(conn)),
        relay_(relay),
        link_(std::move(link)),
        viewer_list_(std::move(viewer_list)) {}
  base::Status Consume(const RfbSegment& seg) override;
  std::shared_ptr<ClientConn> Conn;

 private:
  RelayStream* relay_;
  std::shared_ptr<SessionLink> link_;
  std::weak_ptr<MultiListener> viewer_list_;
  bool viewer_ready_ = false;
};

// Target to viewer. The target's bytes reach the viewer through the target
// connection's RelayStream, which this updater attaches to the viewer when
// the target's ServerInit arrives (the viewer connection then also takes
// the target's size, name and pixel format). Without a RelayStream it
// writes each published piece itself. Runs on the viewer's task for the
// ServerInit and on the target connection's reading task afterwards.
class ServerUpdater : public SegmentConsumer {
 public:
  ServerUpdater(std::shared_ptr<ServerConn> conn, RelayStream* relay)
      : Conn(std::move(conn)), relay_(relay), debug_(logger::Enabled(logger::LogLevelDebug)) {}
  base::Status Consume(const RfbSegment& seg) override;
  // Over a relay the viewer gets the bytes from it, not from here.
  bool WantsBytes() const override { return relay_ == nullptr; }
  bool WantsSeparators() const override { return false; }
  std::shared_ptr<ServerConn> Conn;

 private:
  RelayStream* relay_;
  // The level is fixed before any connection exists; one check per segment
  // is then a plain load.
  const bool debug_;
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_PROXY_PROXY_H_
