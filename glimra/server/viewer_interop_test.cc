// Real viewers against the server side: a viewer built on the system's VNC
// client library over TCP, and the browser viewer in headless Chromium over
// WebSocket, plain and over TLS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "glimra/server/client_messages.h"
#include "glimra/server/listeners.h"
#include "glimra/server/security.h"
#include "glimra/server/server_conn.h"
#include "glimra/server/viewer_config.h"
#include "glimra/server/ws_listener.h"
#include "lib/testing/test_pki.h"
#include "lib/testing/test_util.h"

extern char** environ;

namespace glimra {
namespace {

// What the viewer sent, as the message loop handed it on.
class Collector : public SegmentConsumer {
 public:
  base::Status Consume(const RfbSegment& seg) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (seg.SegmentType == SegmentConnectionClosed) closed_ = true;
    if (seg.SegmentType == SegmentFullyParsedClientMessage) messages_.push_back(seg.ClientMsg);
    return base::Status::Ok();
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  std::vector<std::shared_ptr<const ClientMessage>> messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  bool Saw(ClientMessageType t) {
    for (auto& m : messages()) {
      if (m->Type() == t) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<const ClientMessage>> messages_;
};

ServerConfig ConfigWith(const std::string& password, std::shared_ptr<Collector> collector) {
  ServerConfig cfg = NewViewerConfig(password, {});
  cfg.NewConnHandler = [collector](const ServerConfig&, const std::shared_ptr<ServerConn>& c) {
    c->Listeners->AddListener(collector);
    return base::Status::Ok();
  };
  return cfg;
}

// Runs a command, returning its exit status and its merged output.
std::pair<int, std::string> RunCommand(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

struct ProbeCase {
  std::string configured, given;
  bool connects;
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
  *os << "password '" << c.configured << "', given '" << c.given << "'";
}

class TcpViewerTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(TcpViewerTest, HandshakeAndMessages) {
  const ProbeCase& c = GetParam();
  auto collector = std::make_shared<Collector>();
  ServerConfig cfg = ConfigWith(c.configured, collector);
  int port = testing_util::PickFreePort();
  auto fd = TcpListen("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(fd.ok());
  auto loop = std::async(std::launch::async, [&] { return TcpAcceptLoop(fd->get(), &cfg); });

  // The client library keeps its framebuffer to the end; that is no leak of ours.
  std::string cmd = "ASAN_OPTIONS=detect_leaks=0 " + std::string(VNC_VIEWER_PROBE) + " 127.0.0.1 " +
                    std::to_string(port);
  if (!c.given.empty()) cmd += " " + c.given;
  auto [status, out] = RunCommand(cmd);
  if (c.connects) {
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("connected workDesk 1024x768"), std::string::npos) << out;
    ASSERT_TRUE(testing_util::WaitUntil([&] { return collector->closed(); }));
    for (ClientMessageType t :
         {SetPixelFormatMsgType, SetEncodingsMsgType, FramebufferUpdateRequestMsgType,
          KeyEventMsgType, PointerEventMsgType, ClientCutTextMsgType}) {
      EXPECT_TRUE(collector->Saw(t)) << int{t};
    }
    for (auto& m : collector->messages()) {
      if (auto* ct = dynamic_cast<const MsgClientCutText*>(m.get())) {
        EXPECT_EQ(ct->Text, "hello");
      }
      if (auto* se = dynamic_cast<const MsgSetEncodings*>(m.get())) {
        ASSERT_GE(se->Encodings.size(), 3u);
        EXPECT_EQ(se->Encodings[0], EncTight);
      }
    }
  } else {
    EXPECT_EQ(status, 1) << out;
    // The viewer read the reason out of the 30-byte failure.
    EXPECT_NE(out.find("Authentication Failure"), std::string::npos) << out;
    EXPECT_TRUE(collector->messages().empty());
  }
  ::shutdown(fd->get(), SHUT_RDWR);
  loop.get().IgnoreError();  // it ends on the shut-down socket
}

INSTANTIATE_TEST_SUITE_P(Viewers, TcpViewerTest,
                         ::testing::Values(ProbeCase{"", "", true},
                                           ProbeCase{"secret", "secret", true},
                                           ProbeCase{"longpassword", "longpass", true},
                                           ProbeCase{"secret", "secreX", false}),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) {
                           return "Case" + std::to_string(info.index);
                         });

// A process started in a group of its own, so that it and its children can
// be ended together.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Over TLS the page comes from an HTTPS server too, as a browser opens
// wss:// only from such a page; both use the test authority's server
// certificate, which Chromium is told to accept.
class BrowserViewerTest : public ::testing::TestWithParam<bool> {};

TEST_P(BrowserViewerTest, NoVncConnectsOverWebSocket) {
  const bool tls = GetParam();
  const char* chromium = "/usr/bin/chromium";
  const char* novnc = "/usr/share/novnc";
  if (!std::filesystem::exists(chromium) || !std::filesystem::exists(novnc)) {
    GTEST_SKIP() << "chromium or novnc not installed";
  }
  testing_util::TestPki pki;
  std::shared_ptr<const TlsContext> tls_ctx;
  if (tls) {
    ASSERT_TRUE(pki.ok()) << pki.error();
    auto loaded = TlsContext::Load(pki.server_cert(), pki.server_key());
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    tls_ctx = *loaded;
  }
  auto collector = std::make_shared<Collector>();
  ServerConfig cfg = ConfigWith("", collector);
  std::promise<std::string> path_seen;
  std::once_flag once;
  auto listener = WsListener::Open(
      "127.0.0.1", "0", "/",
      [&](std::shared_ptr<Stream> ws, const std::string& path) {
        std::call_once(once, [&] { path_seen.set_value(path); });
        // A viewer that fails its set-up is only closed.
        attachNewServerConn(std::move(ws), &cfg, path.substr(1)).IgnoreError();
      },
      tls_ctx);
  ASSERT_TRUE(listener.ok());
  auto served = std::async(std::launch::async, [&] { return (*listener)->Serve(); });

  int http_port = testing_util::PickFreePort();
  const char* kHttpsServer =
      "import functools, http.server, ssl, sys\n"
      "port, cert, key, root = sys.argv[1:]\n"
      "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)\n"
      "s = http.server.ThreadingHTTPServer(('127.0.0.1', int(port)), h)\n"
      "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
      "c.load_cert_chain(cert, key)\n"
      "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
      "s.serve_forever()\n";
  Child http(tls ? std::vector<std::string>{"/usr/bin/python3", "-c", kHttpsServer,
                                            std::to_string(http_port), pki.server_cert(),
                                            pki.server_key(), novnc}
                 : std::vector<std::string>{"/usr/bin/python3", "-m", "http.server",
                                            std::to_string(http_port), "--bind", "127.0.0.1",
                                            "--directory", novnc});
  ASSERT_TRUE(http.ok());
  ASSERT_TRUE(testing_util::WaitForPort(http_port));
  testing_util::TempDir profile;
  std::string page = std::string(tls ? "https" : "http") +
                     "://127.0.0.1:" + std::to_string(http_port) +
                     "/vnc_lite.html?host=127.0.0.1&port=" + std::to_string((*listener)->port());
  {
    Child browser({chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                   "--no-first-run", "--disable-background-networking",
                   "--ignore-certificate-errors", "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile.path(), "--window-size=800,600",
                   "--virtual-time-budget=20000", "--screenshot=" + profile.File("shot.png"),
                   page});
    ASSERT_TRUE(browser.ok());
    // The browser passed the handshake, read ServerInit and asked for the
    // screen: its binary messages were parsed.
    EXPECT_TRUE(testing_util::WaitUntil(
        [&] {
          return collector->Saw(SetEncodingsMsgType) &&
                 collector->Saw(FramebufferUpdateRequestMsgType);
        },
        std::chrono::seconds(60)));
  }
  auto seen = path_seen.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(seen.get(), "/websockify");
  (*listener)->Stop();
  EXPECT_TRUE(testing_util::WaitUntil([&] { return collector->closed(); }));
  served.wait();
}

INSTANTIATE_TEST_SUITE_P(Transports, BrowserViewerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Plain";
                         });

}  // namespace
}  // namespace glimra
