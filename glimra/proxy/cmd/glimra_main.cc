#include "glimra/proxy/cmd/glimra_main.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "glimra/logger/logger.h"
#include "glimra/playback/fbs_reader.h"
#include "glimra/proxy/cmd/exit_routine.h"
#include "glimra/proxy/proxy.h"
#include "lib/base/flags.h"
#include "lib/base/syscall.h"

namespace glimra {

namespace {

struct Options {
  std::string tcpPort, wsPort, vncPass, recDir, target, targPort, targHost, targPass, logLevel;
  std::string replay;
  std::string wsCert, wsKey;
  int preTimeout = 600;
};

// Console output is best effort: there is nowhere to report its failure.
void PrintToStderr(const std::string& text) { base::WriteAll(STDERR_FILENO, text).IgnoreError(); }

}  // namespace

int GlimraMain(int argc, const char* const* argv) {
  Options o;
  base::FlagSet flags("Glimra");
  flags.set_allow_double_dash(false);
  flags.AddString("tcpPort", &o.tcpPort, "", "tcp port");
  flags.AddString("wsPort", &o.wsPort, "", "websocket port");
  flags.AddString("wsCert", &o.wsCert, "",
                  "PEM certificate chain: the websocket port speaks TLS (wss://); needs -wsKey");
  flags.AddString("wsKey", &o.wsKey, "", "PEM private key of -wsCert");
  flags.AddString("vncPass", &o.vncPass, "",
                  "password on incoming vnc connections to the proxy, defaults to no password");
  flags.AddString("recDir", &o.recDir, "",
                  "path to save FBS recordings WILL NOT RECORD if not defined.");
  flags.AddString("target", &o.target, "", "target vnc server (host:port or /path/to/unix.socket)");
  flags.AddInt("preTimeout", &o.preTimeout, 600, "set time out whait first connection");
  flags.AddString("targPort", &o.targPort, "", "target vnc server port (deprecated, use -target)");
  flags.AddString("targHost", &o.targHost, "", "target vnc server host (deprecated, use -target)");
  flags.AddString("targPass", &o.targPass, "", "target vnc password");
  flags.AddString("logLevel", &o.logLevel, "info", "change logging level");
  flags.AddString(
      "replay", &o.replay, "",
      "FBS recording to play to every viewer, at its recorded pace, instead of a target");

  base::FlagSet::Outcome parsed = flags.Parse(argc, argv);
  if (parsed.kind == base::FlagSet::Outcome::kError) {
    PrintToStderr(parsed.error + "\n" + flags.Usage());
    return 2;
  }
  if (parsed.kind == base::FlagSet::Outcome::kHelp) {
    PrintToStderr(flags.Usage());
    return 2;
  }

  logger::SetLogLevel(o.logLevel);
  if (o.tcpPort.empty() && o.wsPort.empty()) {
    logger::Error("no listening port defined");
    PrintToStderr(flags.Usage());
    return 1;
  }
  if (o.replay.empty() && o.target.empty() && o.targPort.empty()) {
    logger::Error("no target vnc server host/port or socket defined");
    PrintToStderr(flags.Usage());
    return 1;
  }
  std::shared_ptr<const TlsContext> ws_tls;
  if (!o.wsCert.empty() || !o.wsKey.empty()) {
    if (o.wsCert.empty() || o.wsKey.empty() || o.wsPort.empty()) {
      logger::Error("-wsCert and -wsKey go together, with -wsPort");
      return 1;
    }
    auto loaded = TlsContext::Load(o.wsCert, o.wsKey);
    if (!loaded.ok()) {
      logger::Error(loaded.status().message());
      return 1;
    }
    ws_tls = std::move(*loaded);
  }
  if (o.vncPass.empty()) logger::Warn("proxy will have no password");

  auto session = std::make_shared<VncSession>();
  session->Target = o.target;
  session->TargetHostname = o.targHost;
  session->TargetPort = o.targPort;
  session->TargetPassword = o.targPass;
  session->ID = "dummySession";
  session->Status = SessionStatusInit;
  session->Type = SessionTypeProxyPass;

  // Lives for the whole process: every viewer connection points at its
  // configuration.
  static Glimra proxy;
  // The target loops record what their viewers were sent, which takes them
  // a moment (they end as soon as they have) unless the machine is slow: the
  // bound is there for a loop that cannot end, since a message it has not
  // finished is cut off the recording.
  SetBeforeRecordingsFinish([] { proxy.FinishSessions(std::chrono::seconds(10)); });
  HandleEndSignals();
  // A viewer or target that has gone must be a failed write, never the end
  // of the process. Every socket write passes MSG_NOSIGNAL; ignoring the
  // signal too covers any write that a library makes on its own.
  ::signal(SIGPIPE, SIG_IGN);
  proxy.TCPListeningURL = o.tcpPort.empty() ? "" : ":" + o.tcpPort;
  proxy.WsListeningURL =
      o.wsPort.empty() ? ""
                       : (ws_tls ? "https" : "http") + std::string("://0.0.0.0:") + o.wsPort + "/";
  proxy.WsTls = ws_tls;
  proxy.ProxyVncPassword = o.vncPass;
  proxy.PreTimeout = o.preTimeout;
  proxy.SingleSession = session;
  proxy.UsingSessions = false;

  if (!o.replay.empty()) {
    std::error_code ec;
    std::string file = std::filesystem::absolute(o.replay, ec).string();
    if (ec) file = o.replay;
    // A file that cannot be played is found now, not by the first viewer.
    auto reader = FbsReader::NewFbsReader(file);
    base::Status readable = reader.ok() ? (*reader)->ReadStartSession().status() : reader.status();
    if (!readable.ok()) {
      logger::Error("cannot replay " + file + ":", readable.message());
      return 1;
    }
    logger::Info("replaying FBS recording:", file);
    if (!o.recDir.empty()) logger::Warn("FBS recording is turned off while replaying");
    session->Type = SessionTypeReplayServer;
    session->ReplayFilePath = file;
  } else if (!o.recDir.empty()) {
    std::error_code ec;
    std::string dir = std::filesystem::absolute(o.recDir, ec).string();
    if (ec) {
      logger::Error("bad recording path: ", ec.message());
      dir.clear();
    }
    logger::Info("FBS recording is turned on, writing to dir: ", dir);
    proxy.RecordingDir = dir;
    session->Type = SessionTypeRecordingProxy;
  } else {
    logger::Info("FBS recording is turned off");
  }

  // From here every end of the process goes through EndGlimra, which
  // finishes the recordings first.
  proxy.EndProcess = [](int status) { EndGlimra(status); };
  // The TCP accept loop's end is status 0 and not reported; the other ends
  // of the listeners have asked for theirs already.
  proxy.StartListening().IgnoreError();
  EndGlimra(0);
}

}  // namespace glimra
