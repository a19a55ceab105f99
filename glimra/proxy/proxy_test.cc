// The proxy joined to a scripted target on a Unix socket, with raw viewers
// on its TCP listener: handshake values, both relay directions, the
// recording and its playback, and a refused target.
#include "glimra/proxy/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "glimra/proxy/test_process.h"
#include "glimra/recorder/fbs_format.h"
#include "glimra/recorder/recorder.h"
#include "glimra/server/listeners.h"
#include "lib/testing/test_util.h"

// A proxy session's two connections hold each other for the life of the
// process, which ends with _exit; these tests run sessions and listeners
// in-process and stop them midway, so what they leave is no leak.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace glimra {
namespace {

using testing_util::TempDir;

using glimra_test::ReadN;
using glimra_test::SetReadDeadline;

void WriteS(int fd, const std::string& s) { ASSERT_TRUE(glimra_test::WriteAll(fd, s)); }

std::string Be16(uint16_t v) { return std::string{char(v >> 8), char(v)}; }
std::string Be32(uint32_t v) { return Be16(uint16_t(v >> 16)) + Be16(uint16_t(v)); }

const std::string kTargetPf("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 16);
const std::string kViewerPf("\x10\x10\x00\x01\x00\x1f\x00\x3f\x00\x1f\x0b\x05\x00\x00\x00\x00", 16);

// The recorded stream: the blocks' data joined, after the file header.
std::string JoinBlocks(const std::string& file) {
  if (file.size() < 12 || file.substr(0, 12) != kFbsFileVersion) return "";
  std::string out;
  for (size_t pos = 12; pos + 4 <= file.size();) {
    const uint32_t n = LoadBigEndian32(file.data() + pos);
    if (pos + 8 + FbsPaddedLength(n) > file.size()) break;
    out += file.substr(pos + 4, n);
    pos += 8 + FbsPaddedLength(n);
  }
  return out;
}

// A VNC server of one connection at a time on a Unix socket: does the
// server handshake (security None) and then hands the socket to the test.
class FakeTarget {
 public:
  explicit FakeTarget(const std::string& path) : path_(path) {
    lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(lfd_, 4), 0);
  }
  ~FakeTarget() { close(lfd_); }

  // Accepts one connection and runs the handshake in the background;
  // `after_init` follows the ServerInit at once. The connection must ask
  // for the access the viewer asked for (`shared`).
  std::future<int> Serve(std::string after_init = "", char shared = 1) {
    return std::async(std::launch::async, [this, after_init, shared] {
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      SetReadDeadline(fd);
      std::string hs = "RFB 003.008\n";
      WriteS(fd, hs);
      EXPECT_EQ(ReadN(fd, 12), hs);
      WriteS(fd, std::string("\x01\x01", 2));
      EXPECT_EQ(ReadN(fd, 1), std::string("\x01", 1));
      WriteS(fd, Be32(0));
      EXPECT_EQ(ReadN(fd, 1), std::string(1, shared));
      WriteS(fd, Be16(320) + Be16(200) + kTargetPf + Be32(11) + "target-desk" + after_init);
      return fd;
    });
  }

 private:
  std::string path_;
  int lfd_;
};

// Glimra's TCP listener on a free port, stopped by the destructor.
class Listener {
 public:
  explicit Listener(const ServerConfig* cfg) {
    port_ = testing_util::PickFreePort();
    auto fd = TcpListen(":" + std::to_string(port_));
    EXPECT_TRUE(fd.ok());
    fd_ = std::move(fd.value());
    // Ends when the listener is shut down; the tests look at the viewers.
    loop_ = std::thread([this, cfg] { TcpAcceptLoop(fd_.get(), cfg).IgnoreError(); });
  }
  ~Listener() {
    shutdown(fd_.get(), SHUT_RDWR);
    loop_.join();
  }
  int Dial() const {
    int fd = glimra_test::DialLoopback(port_);
    EXPECT_GE(fd, 0);
    return fd;
  }

 private:
  int port_;
  base::UniqueFd fd_;
  std::thread loop_;
};

// The viewer's half of the handshake up to the security types.
std::string ViewerSecurityTypes(int fd) {
  EXPECT_EQ(ReadN(fd, 12), "RFB 003.008\n");
  WriteS(fd, "RFB 003.008\n");
  std::string n = ReadN(fd, 1);
  return n.empty() ? "" : ReadN(fd, static_cast<uint8_t>(n[0]));
}

struct ProxyFixture : ::testing::Test {
  TempDir dir;
  base::Mutex ends_mu;
  std::vector<int> ends GUARDED_BY(ends_mu);  // the process ends asked for
  // After `ends`: gone first, with no end request left under way.
  Glimra proxy;
  std::vector<int> Ends() {
    base::MutexLock l(&ends_mu);
    return ends;
  }
  void SetUp() override {
    proxy.SingleSession = std::make_shared<VncSession>();
    proxy.SingleSession->Target = dir.File("target.sock");
    proxy.SingleSession->ID = "dummySession";
    proxy.EndProcess = [this](int status) {
      base::MutexLock l(&ends_mu);
      ends.push_back(status);
    };
  }
};

TEST_F(ProxyFixture, RelaysBothWaysRecordsAndPlaysTheRecordingBack) {
  FakeTarget target(proxy.SingleSession->Target);
  proxy.SingleSession->Type = SessionTypeRecordingProxy;
  proxy.RecordingDir = dir.path();
  Listener listener(&proxy.BuildServerConfig());
  std::future<int> tfd = target.Serve();

  int v = listener.Dial();
  EXPECT_EQ(ViewerSecurityTypes(v), std::string("\x01", 1));
  WriteS(v, std::string("\x01", 1));
  EXPECT_EQ(ReadN(v, 4), Be32(0));
  WriteS(v, std::string("\x01", 1));
  // The target's size and format, the proxy's name.
  EXPECT_EQ(ReadN(v, 20 + 4 + 8), Be16(320) + Be16(200) + kTargetPf + Be32(8) + "workDesk");
  int t = tfd.get();
  EXPECT_EQ(proxy.SingleSession->Status.load(), SessionStatusActive);

  // Viewer to target: SetPixelFormat unchanged, SetEncodings cut down to
  // what the target side can follow, the request unchanged.
  const std::string spf = std::string("\x00\x00\x00\x00", 4) + kViewerPf;
  std::string encs;
  for (int32_t e : {21, 7, -313, 16, -239, -312, 5}) encs += Be32(static_cast<uint32_t>(e));
  const std::string fbur = std::string("\x03\x00", 2) + Be16(0) + Be16(0) + Be16(320) + Be16(200);
  WriteS(v, spf + std::string("\x02\x00", 2) + Be16(7) + encs + fbur);
  std::string followable;
  for (int32_t e : {7, 16, -239, 5}) followable += Be32(static_cast<uint32_t>(e));
  EXPECT_EQ(ReadN(t, 20), spf);
  EXPECT_EQ(ReadN(t, 4 + 16), std::string("\x02\x00", 2) + Be16(4) + followable);
  EXPECT_EQ(ReadN(t, 10), fbur);

  // Target to viewer, parsed in the viewer's 16-bit format: a 2x2 Raw
  // rectangle is 8 bytes; then a Hextile tile and a Bell.
  const std::string update = std::string("\x00\x00", 2) + Be16(2) + Be16(0) + Be16(0) + Be16(2) +
                             Be16(2) + Be32(0) + "ABCDEFGH" + Be16(4) + Be16(4) + Be16(4) +
                             Be16(4) + Be32(5) + std::string("\x02", 1) + "bg";
  const std::string bell("\x02", 1);
  WriteS(t, update + bell);
  EXPECT_EQ(ReadN(v, update.size() + 1), update + bell);

  // The viewer leaves: its recording is completed at once.
  close(v);
  const std::string stream = std::string(kFbsRfbVersion) + Be32(1) + Be16(320) + Be16(200) +
                             kViewerPf.substr(0, 13) + std::string(3, '\0') + Be32(11) +
                             "target-desk" + update + bell;
  std::string rec_path, recorded;
  EXPECT_TRUE(testing_util::WaitUntil([&] {
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().extension() == ".rbs") rec_path = e.path();
    recorded = rec_path.empty() ? "" : JoinBlocks(testing_util::ReadFile(rec_path));
    return recorded == stream;
  })) << recorded.size()
      << " of " << stream.size() << " bytes recorded";
  EXPECT_EQ(std::filesystem::path(rec_path).filename().string().rfind("recording", 0), 0u);

  // The viewer's end closed its target connection; no end of the process
  // without a WebSocket listener.
  EXPECT_EQ(ReadN(t, 1), "");
  close(t);
  EXPECT_EQ(Ends(), std::vector<int>{});

  // The same recording served to a new viewer.
  Glimra replay;
  replay.SingleSession = std::make_shared<VncSession>();
  replay.SingleSession->Type = SessionTypeReplayServer;
  replay.SingleSession->ReplayFilePath = rec_path;
  Listener replay_listener(&replay.BuildServerConfig());
  int r = replay_listener.Dial();
  EXPECT_EQ(ViewerSecurityTypes(r), std::string("\x01", 1));
  WriteS(r, std::string("\x01", 1));
  EXPECT_EQ(ReadN(r, 4), Be32(0));
  WriteS(r, std::string("\x01", 1));
  EXPECT_EQ(ReadN(r, 32), Be16(320) + Be16(200) + kViewerPf + Be32(8) + "workDesk");
  WriteS(r, fbur);
  EXPECT_EQ(ReadN(r, update.size()), update);
  WriteS(r, fbur);
  EXPECT_EQ(ReadN(r, 1), bell);
  close(r);
}

// A target that speaks right after its ServerInit, while the viewer is
// still in its handshake: the viewer gets its own ServerInit whole, then the
// target's message once it has spoken itself.
TEST_F(ProxyFixture, TargetBytesBeforeTheViewersServerInitWaitForIt) {
  FakeTarget target(proxy.SingleSession->Target);
  Listener listener(&proxy.BuildServerConfig());
  const std::string cut = std::string("\x03\0\0\0", 4) + Be32(2) + "hi";
  std::future<int> tfd = target.Serve(cut);
  int v = listener.Dial();
  EXPECT_EQ(ViewerSecurityTypes(v), std::string("\x01", 1));
  WriteS(v, std::string("\x01", 1));
  EXPECT_EQ(ReadN(v, 4), Be32(0));
  WriteS(v, std::string("\x01", 1));
  EXPECT_EQ(ReadN(v, 32), Be16(320) + Be16(200) + kTargetPf + Be32(8) + "workDesk");
  int t = tfd.get();
  WriteS(v, std::string("\x03\x01", 2) + Be16(0) + Be16(0) + Be16(320) + Be16(200));
  EXPECT_EQ(ReadN(v, cut.size()), cut);
  // The target of the only session ends: the viewer is closed and the
  // process asked to end with status 2.
  close(t);
  EXPECT_EQ(ReadN(v, 1), "");
  EXPECT_TRUE(testing_util::WaitUntil([&] { return Ends() == std::vector<int>{2}; }));
  close(v);
}

// The viewer's handshake through Glimra up to its ServerInit.
int JoinViewer(const Listener& listener, char shared) {
  int v = listener.Dial();
  EXPECT_EQ(ViewerSecurityTypes(v), std::string("\x01", 1));
  WriteS(v, std::string("\x01", 1));
  EXPECT_EQ(ReadN(v, 4), Be32(0));
  WriteS(v, std::string(1, shared));
  EXPECT_EQ(ReadN(v, 32).substr(24), "workDesk");
  return v;
}

// Each viewer has its own session: one target's end ends only its viewer,
// a viewer's end closes only its target connection, and after the last
// viewer left the idle time ends the process with status 0; the target end
// of the last live session ends it with status 2.
TEST_F(ProxyFixture, SessionsEndOneAtATime) {
  proxy.WsListeningURL = "http://127.0.0.1:1/";  // arms the idle timer; never served here
  proxy.PreTimeout = 1;
  FakeTarget target(proxy.SingleSession->Target);
  Listener listener(&proxy.BuildServerConfig());
  std::future<int> ta = target.Serve("", 0);
  int a = JoinViewer(listener, 0);
  std::future<int> tb = target.Serve("", 1);
  int b = JoinViewer(listener, 1);
  int ta_fd = ta.get(), tb_fd = tb.get();
  EXPECT_EQ(proxy.Sessions().Live(), 2);

  close(ta_fd);
  EXPECT_EQ(ReadN(a, 1), "");
  EXPECT_TRUE(testing_util::WaitUntil([&] { return proxy.Sessions().Live() == 1; }));
  EXPECT_EQ(Ends(), std::vector<int>{});

  close(b);
  EXPECT_EQ(ReadN(tb_fd, 1), "");
  EXPECT_TRUE(testing_util::WaitUntil([&] { return Ends() == std::vector<int>{0}; }));

  std::future<int> tc = target.Serve("", 1);
  int c = JoinViewer(listener, 1);
  close(tc.get());
  EXPECT_EQ(ReadN(c, 1), "");
  EXPECT_TRUE(testing_util::WaitUntil([&] { return Ends() == (std::vector<int>{0, 2}); }));
  for (int fd : {a, tb_fd, c}) close(fd);
}

TEST_F(ProxyFixture, RefusedTargetClosesTheViewerAndTheListenerGoesOn) {
  Listener listener(&proxy.BuildServerConfig());  // nothing listens on the target path
  for (int i = 0; i < 2; ++i) {
    int v = listener.Dial();
    EXPECT_EQ(ViewerSecurityTypes(v), std::string("\x01", 1));
    WriteS(v, std::string("\x01", 1));
    EXPECT_EQ(ReadN(v, 4), Be32(0));
    WriteS(v, std::string("\x01", 1));
    EXPECT_EQ(ReadN(v, 1), "");  // closed after ClientInit, with no ServerInit
    EXPECT_EQ(proxy.SingleSession->Status.load(), SessionStatusError);
    close(v);
  }
}

TEST_F(ProxyFixture, WithAPasswordOnlyVncAuthenticationIsOffered) {
  proxy.ProxyVncPassword = "secret";
  Listener listener(&proxy.BuildServerConfig());
  int v = listener.Dial();
  EXPECT_EQ(ViewerSecurityTypes(v), std::string("\x02", 1));
  close(v);
}

TEST(RecordingPathTest, LaterRecordingsOfASecondGetASuffix) {
  TempDir dir;
  const std::string d = dir.path();
  EXPECT_EQ(NewRecordingPath(d, 1700000000), d + "/recording1700000000.rbs");
  testing_util::WriteFile(d + "/recording1700000000.rbs", "");
  EXPECT_EQ(NewRecordingPath(d, 1700000000), d + "/recording1700000000-1.rbs");
  testing_util::WriteFile(d + "/recording1700000000-1.rbs", "");
  EXPECT_EQ(NewRecordingPath(d, 1700000000), d + "/recording1700000000-2.rbs");
  EXPECT_EQ(NewRecordingPath("", 5), "recording5.rbs");
}

// Two viewers recorded at once, most likely within one second: two files,
// each a valid recording of its own session.
TEST_F(ProxyFixture, TwoRecordingsAreBothKept) {
  FakeTarget target(proxy.SingleSession->Target);
  proxy.SingleSession->Type = SessionTypeRecordingProxy;
  proxy.RecordingDir = dir.File("rec");
  std::filesystem::create_directory(proxy.RecordingDir);
  Listener listener(&proxy.BuildServerConfig());
  std::future<int> ta = target.Serve();
  int a = JoinViewer(listener, 1);
  std::future<int> tb = target.Serve();
  int b = JoinViewer(listener, 1);
  int ta_fd = ta.get(), tb_fd = tb.get();
  const std::string fbur = std::string("\x03\x01", 2) + Be16(0) + Be16(0) + Be16(320) + Be16(200);
  WriteS(a, fbur);
  WriteS(b, fbur);
  EXPECT_EQ(ReadN(ta_fd, fbur.size()), fbur);
  EXPECT_EQ(ReadN(tb_fd, fbur.size()), fbur);
  WriteS(ta_fd, "\x02");
  WriteS(tb_fd, "\x02\x02");
  EXPECT_EQ(ReadN(a, 1), "\x02");
  EXPECT_EQ(ReadN(b, 2), "\x02\x02");
  close(a);
  close(b);
  std::vector<std::string> streams;
  EXPECT_TRUE(testing_util::WaitUntil([&] {
    streams.clear();
    for (auto& e : std::filesystem::directory_iterator(proxy.RecordingDir))
      streams.push_back(JoinBlocks(testing_util::ReadFile(e.path())));
    std::sort(streams.begin(), streams.end(), [](auto& x, auto& y) { return x.size() < y.size(); });
    return streams.size() == 2 && streams[0].size() == 52 && streams[1].size() == 53;
  })) << streams.size();
  for (const std::string& s : streams) EXPECT_EQ(s.substr(0, 12), kFbsRfbVersion);
  close(ta_fd);
  close(tb_fd);
}

TEST(VncSessionTest, TargetAddress) {
  struct Case {
    std::string target, host, port, want;
  } cases[] = {
      {"x:1", "h", "5901", "h:5901"},
      {"x:1", "", "5901", "x:1"},
      {"/run/vnc.sock", "h", "", "/run/vnc.sock"},
      {"", "", "5900", ""},
  };
  for (const auto& c : cases) {
    VncSession s;
    s.Target = c.target;
    s.TargetHostname = c.host;
    s.TargetPort = c.port;
    EXPECT_EQ(s.TargetAddress(), c.want) << c.target << " " << c.host << " " << c.port;
  }
}

}  // namespace
}  // namespace glimra
