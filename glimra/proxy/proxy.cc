#include "glimra/proxy/proxy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "glimra/client/client_auth.h"
#include "glimra/encodings/encodings.h"
#include "glimra/logger/logger.h"
#include "glimra/playback/fbs_play_listener.h"
#include "glimra/recorder/recorder.h"
#include "glimra/server/client_messages.h"
#include "glimra/server/listeners.h"
#include "glimra/server/security.h"
#include "glimra/server/viewer_config.h"
#include "lib/base/net.h"

namespace glimra {

namespace {

// The dial errors read like "dial unix /x.sock: connect: no such file".
base::Result<base::UniqueFd> DialUnix(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path)
    return base::Status::Error("dial unix " + path + ": path too long");
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Status::FromErrno("dial unix " + path + ": socket", errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return base::Status::FromErrno("dial unix " + path + ": connect", errno);
  return fd;
}

base::Result<base::UniqueFd> DialTcp(const std::string& address) {
  auto fd = base::DialTcp(address);
  if (!fd.ok()) return fd;
  // Updates are relayed as they are parsed; small ones must not wait.
  int one = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Client messages are written to the target through the connection's own
// writer lock.
class TargetWriter : public ByteWriter {
 public:
  explicit TargetWriter(ClientConn& c) : c_(c) {}
  base::Status Write(std::span<const uint8_t> data) override { return c_.Write(data); }

 private:
  ClientConn& c_;
};

}  // namespace

std::string VncSession::TargetAddress() const {
  if (!TargetHostname.empty() && !TargetPort.empty()) return TargetHostname + ":" + TargetPort;
  return Target;
}

const ServerConfig& Glimra::BuildServerConfig() {
  if (cfg_) return *cfg_;
  cfg_ = std::make_unique<ServerConfig>(NewViewerConfig(
      ProxyVncPassword, {std::make_shared<RawEncoding>(), std::make_shared<TightEncoding>(),
                         std::make_shared<CopyRectEncoding>()}));
  ServerConfig& cfg = *cfg_;
  cfg.PreTimeOut = PreTimeout;
  cfg.UseDummySession = !UsingSessions;
  cfg.NewConnHandler = [this](const ServerConfig& c, const std::shared_ptr<ServerConn>& sconn) {
    return newServerConnHandler(c, sconn);
  };
  // Every end request goes through here, counted, so that none reaches
  // EndProcess once the proxy is going.
  std::function<void(int)> end;
  if (EndProcess) {
    end = [calls = calls_, end_process = EndProcess](int status) {
      if (!calls->Enter()) return;
      end_process(status);
      calls->Leave();
    };
  }
  cfg.EndProcess = end;
  // After the last viewer has left, the next one (a reload of the page) has
  // as long to come as the first had; without a WebSocket listener no
  // timer ends the process, then as now.
  ViewerSessions::Options so;
  so.end_process = end;
  so.idle_timer = !WsListeningURL.empty();
  so.idle_timeout = std::chrono::seconds(PreTimeout);
  auto sessions = std::make_shared<ViewerSessions>(std::move(so));
  base::MutexLock l(&sessions_mu_);
  sessions_ = std::move(sessions);
  return cfg;
}

base::Status Glimra::StartListening() {
  const ServerConfig& cfg = BuildServerConfig();
  if (!TCPListeningURL.empty() && !WsListeningURL.empty()) {
    logger::Infof("running two listeners: tcp port: %s, ws url: %s", TCPListeningURL,
                  WsListeningURL);
    std::thread([url = WsListeningURL, c = &cfg, tls = WsTls] {
      // Its ends are asked of EndProcess; nothing is left to do here.
      WsServe(url, c, tls).IgnoreError();
    }).detach();
    return TcpServe(TCPListeningURL, &cfg);
  }
  if (!WsListeningURL.empty()) {
    logger::Infof("running ws listener url: %s", WsListeningURL);
    return WsServe(WsListeningURL, &cfg, WsTls);
  }
  if (!TCPListeningURL.empty()) {
    logger::Infof("running tcp listener on port: %s", TCPListeningURL);
    return TcpServe(TCPListeningURL, &cfg);
  }
  return base::Status::Error("no listening port defined");
}

std::shared_ptr<VncSession> Glimra::getProxySession(const std::string& /*sessionId*/) {
  return SingleSession;
}

base::Result<std::shared_ptr<ClientConn>> Glimra::createClientConnection(
    const std::string& target, const std::string& vncPass, RelayStream** relay, bool shared,
    std::function<void()> on_end) {
  auto fd = !target.empty() && target[0] == '/' ? DialUnix(target) : DialTcp(target);
  if (!fd.ok()) {
    logger::Errorf("error connecting to vnc server: %s", fd.status());
    return fd.status();
  }
  auto config = std::make_shared<ClientConfig>();
  config->Auth = {std::make_shared<PasswordAuth>(vncPass), std::make_shared<ClientAuthNone>()};
  config->Exclusive = !shared;
  config->OnLoopExit = std::move(on_end);
  // The viewer and the recorder get the bytes as read; the parse only
  // follows the stream.
  config->KeepPayloads = false;
  auto stream = std::make_shared<RelayStream>(std::make_shared<FdStream>(std::move(fd.value())));
  if (relay) *relay = stream.get();
  return std::make_shared<ClientConn>(stream, config);
}

std::shared_ptr<ViewerSessions> Glimra::SessionsRef() const {
  base::MutexLock l(&sessions_mu_);
  return sessions_;
}

bool InFlightCalls::Enter() {
  base::MutexLock l(&mu_);
  if (closed_) return false;
  ++running_;
  return true;
}

void InFlightCalls::Leave() {
  // Signalled under the lock: Close's caller may free this object as soon
  // as it sees the count down.
  base::MutexLock l(&mu_);
  if (--running_ == 0) done_.SignalAll();
}

bool InFlightCalls::Close(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock l(&mu_);
  closed_ = true;
  while (running_ > 0) {
    if (!done_.WaitUntil(deadline)) return running_ == 0;
  }
  return true;
}

Glimra::~Glimra() {
  if (auto sessions = SessionsRef()) sessions->BeginEnding();
  if (!calls_->Close(kCallsWait))
    logger::Warn("Proxy: hooks or end requests still running at its end");
}

base::Status Glimra::newServerConnHandler(const ServerConfig& /*cfg*/,
                                          const std::shared_ptr<ServerConn>& sconn) {
  if (!calls_->Enter()) return base::Status::Error("the proxy is ending");
  // The last touch of the proxy on this thread: its destructor may run as
  // soon as the call is left.
  struct Leave {
    InFlightCalls& calls;
    ~Leave() { calls.Leave(); }
  } leave{*calls_};
  std::shared_ptr<VncSession> session = getProxySession(sconn->SessionId);
  if (session->Type == SessionTypeReplayServer) {
    auto reader = ConnectFbsFile(session->ReplayFilePath, *sconn);
    if (!reader.ok()) {
      logger::Error("TestServer.NewConnHandler: Error in loading FBS: ", reader.status());
      return reader.status();
    }
    sconn->Listeners->AddListener(NewFBSPlayListener(*sconn, reader.value()));
    return base::Status::Ok();
  }
  std::shared_ptr<ViewerSessions> sessions = SessionsRef();
  sessions->Arrived();
  base::Status s = joinTarget(*session, sconn, sessions);
  if (!s.ok()) sessions->Failed();
  return s;
}

std::string NewRecordingPath(const std::string& dir, long long unix_seconds) {
  const std::string stem =
      (dir.empty() ? "" : dir + "/") + "recording" + std::to_string(unix_seconds);
  std::string path = stem + ".rbs";
  for (int n = 1; ::access(path.c_str(), F_OK) == 0; ++n)
    path = stem + "-" + std::to_string(n) + ".rbs";
  return path;
}

base::Status Glimra::joinTarget(VncSession& s, const std::shared_ptr<ServerConn>& sconn,
                                const std::shared_ptr<ViewerSessions>& sessions) {
  VncSession* session = &s;
  std::shared_ptr<Recorder> recorder;
  if (session->Type == SessionTypeRecordingProxy) {
    std::string path;
    base::Result<std::shared_ptr<Recorder>> rec = base::Status::Error("unset");
    {
      base::MutexLock l(&recording_mu_);
      path = NewRecordingPath(RecordingDir, static_cast<long long>(std::time(nullptr)));
      rec = Recorder::NewRecorder(path);
    }
    if (!rec.ok()) {
      logger::Errorf("Proxy.newServerConnHandler can't open recorder save path: %s", path);
      return rec.status();
    }
    recorder = rec.value();
    sconn->Listeners->AddListener(recorder);
  }
  session->Status = SessionStatusInit;

  auto link = std::make_shared<SessionLink>(sessions, sconn);
  {
    RelayStream* relay = nullptr;
    auto cconn = createClientConnection(session->TargetAddress(), session->TargetPassword, &relay,
                                        sconn->Shared(),
                                        [link] { link->End(ViewerSessions::EndCause::kTarget); });
    if (!cconn.ok()) {
      session->Status = SessionStatusError;
      logger::Errorf("Proxy.newServerConnHandler error creating connection: %s", cconn.status());
      return cconn.status();
    }
    std::shared_ptr<ClientConn> target = cconn.value();
    link->SetTarget(target);
    if (recorder) target->Listeners()->AddListener(recorder);
    target->Listeners()->AddListener(std::make_shared<ServerUpdater>(sconn, relay));
    auto updater = std::make_shared<ClientUpdater>(target, relay, link, sconn->Listeners);
    sconn->Listeners->AddListener(updater);
    base::Status s = target->Connect();
    if (!s.ok()) {
      session->Status = SessionStatusError;
      logger::Errorf("Proxy.newServerConnHandler error connecting to client: %s", s);
      // No session went live: the viewer is closed without a session end.
      sconn->Listeners->RemoveListener(updater.get());
      return s;
    }
    target->SetEncodings(NewDefaultEncodings());
  }
  session->Status = SessionStatusActive;
  sessions->Started();
  base::MutexLock l(&links_mu_);
  std::erase_if(links_, [](const std::weak_ptr<SessionLink>& w) { return w.expired(); });
  links_.push_back(link);
  return base::Status::Ok();
}

void Glimra::FinishSessions(std::chrono::milliseconds timeout) {
  std::shared_ptr<ViewerSessions> sessions = SessionsRef();
  if (!sessions) return;
  sessions->BeginEnding();
  std::vector<std::shared_ptr<SessionLink>> live;
  {
    base::MutexLock l(&links_mu_);
    for (auto& w : links_)
      if (auto link = w.lock()) live.push_back(std::move(link));
  }
  for (auto& link : live) link->CloseTarget();
  // A loop stuck on a full recorder queue or a slow parse must not hold
  // the end back for ever; the recorders are finished all the same.
  if (!sessions->WaitNoneLive(timeout))
    logger::Warn("Proxy.FinishSessions: target loops still running");
}

void SessionLink::CloseTarget() {
  if (auto t = target_.lock()) t->Close().IgnoreError();  // the loop's end is what is awaited
}

bool SessionLink::End(ViewerSessions::EndCause cause) {
  // A target loop that ended on a failed write to the viewer saw the
  // viewer's end, not the target's.
  if (cause == ViewerSessions::EndCause::kTarget) {
    if (auto v = viewer_.lock(); v && v->WriteFailed()) cause = ViewerSessions::EndCause::kViewer;
  }
  if (ended_.exchange(true)) return false;
  if (cause == ViewerSessions::EndCause::kTarget) {
    // The viewer's message loop ends on its closed stream.
    if (auto v = viewer_.lock()) v->Close().IgnoreError();  // closing is all that is wanted
  } else if (auto t = target_.lock()) {
    t->Close().IgnoreError();  // the target's loop ends on it; nothing to report
  }
  sessions_->Ended(cause);
  return true;
}

base::Status ClientUpdater::Consume(const RfbSegment& seg) {
  logger::Tracef("ClientUpdater.Consume (vnc-server-bound): got segment type=%s bytes: %v",
                 SegmentTypeName(seg.SegmentType), seg.Bytes);
  if (relay_ && !viewer_ready_ &&
      (seg.SegmentType == SegmentFullyParsedClientMessage ||
       seg.SegmentType == SegmentConnectionClosed)) {
    viewer_ready_ = true;
    relay_->ViewerReady();
  }
  if (seg.SegmentType == SegmentConnectionClosed && link_) {
    link_->End(ViewerSessions::EndCause::kViewer);
    // Off the viewer's list: the two connections no longer hold each other.
    if (auto list = viewer_list_.lock()) list->RemoveListener(this);
    return base::Status::Ok();
  }
  if (seg.SegmentType != SegmentFullyParsedClientMessage || !seg.ClientMsg)
    return base::Status::Ok();
  const ClientMessage& msg = *seg.ClientMsg;
  logger::Debugf("ClientUpdater.Consume:(vnc-server-bound) got ClientMessage type=%s",
                 ClientMessageTypeName(msg.Type()));
  const ClientMessage* out = &msg;
  MsgSetEncodings followable;
  if (const auto* pf = dynamic_cast<const MsgSetPixelFormat*>(&msg)) {
    logger::Debugf("ClientUpdater.Consume: updating pixel format");
    Conn->StorePixelFormat(pf->PF);
  } else if (const auto* se = dynamic_cast<const MsgSetEncodings*>(&msg)) {
    // An encoding the target side cannot follow would put it out of step
    // with the stream (or bring a message it does not know), which ends the
    // session; the target only hears of the ones it can.
    followable.Encodings = FilterFollowable(se->Encodings);
    followable.EncNum = static_cast<uint16_t>(followable.Encodings.size());
    if (followable.Encodings.size() != se->Encodings.size())
      logger::Debugf("ClientUpdater.Consume: encodings asked: %v, forwarded: %v", se->Encodings,
                     followable.Encodings);
    out = &followable;
  }
  TargetWriter w(*Conn);
  base::Status s = out->Write(w);
  if (!s.ok()) {
    logger::Errorf(
        "ClientUpdater.Consume (vnc-server-bound, SegmentFullyParsedClientMessage): problem "
        "writing "
        "to port: %s",
        s);
    // The target is gone, whichever side notices first: its end, not the
    // viewer's, ends this session.
    if (link_) link_->End(ViewerSessions::EndCause::kTarget);
  }
  return s;
}

base::Status ServerUpdater::Consume(const RfbSegment& seg) {
  if (debug_)
    logger::Debugf("WriteTo.Consume (ServerUpdater): got segment type=%s, object type:%d",
                   SegmentTypeName(seg.SegmentType), seg.UpcomingObjectType);
  switch (seg.SegmentType) {
    case SegmentBytes: {
      if (relay_) return base::Status::Ok();  // already on its way
      if (debug_)
        logger::Debugf("WriteTo.Consume (ServerUpdater SegmentBytes): got bytes len=%d",
                       seg.Bytes.size());
      base::Status s = Conn->Conn().Write(seg.Bytes);
      if (!s.ok())
        logger::Errorf("WriteTo.Consume (ServerUpdater SegmentBytes): problem writing to port: %s",
                       s);
      return s;
    }
    case SegmentServerInitMessage:
      if (seg.ServerInitMsg) {
        const ServerInit& init = *seg.ServerInitMsg;
        Conn->SetHeight(init.FBHeight);
        Conn->SetWidth(init.FBWidth);
        Conn->SetDesktopName(std::string(init.NameText.begin(), init.NameText.end()));
        Conn->SetPixelFormat(init.PixelFormat);
      }
      // The handshake is over: from here on the target speaks to the viewer.
      if (relay_) relay_->Attach(Conn);
      return base::Status::Ok();
    default:
      return base::Status::Ok();
  }
}

}  // namespace glimra
