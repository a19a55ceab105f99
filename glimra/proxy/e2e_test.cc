// Real sessions: real VNC servers as the target, real viewers on Glimra's
// ports, framebuffers grabbed through Glimra compared with those grabbed
// straight from the target, and a recording of a real session played back.
// Skipped when the peer programs are not installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "glimra/proxy/proxy.h"
#include "glimra/proxy/test_process.h"
#include "glimra/server/listeners.h"
#include "lib/testing/test_pki.h"
#include "lib/testing/test_util.h"

namespace glimra {
namespace {

using glimra_test::Child;
using testing_util::TempDir;

bool Have(const std::string& prog) {
  return std::system(("command -v " + prog + " >/dev/null 2>&1").c_str()) == 0;
}

#define REQUIRE(prog) \
  if (!Have(prog)) GTEST_SKIP() << prog << " is not installed"

// Viewers name a TCP port as display number = port - 5900.
std::string Display(int port) { return "127.0.0.1:" + std::to_string(port - 5900); }

// Starts an X server (Xvnc or Xvfb: argv[0] and its options) that takes a
// free display itself and writes its number once it accepts clients
// (-displayfd): tests running at once never meet on one display, and a
// killed server's leftover lock is the X server's own business.
Child StartXServer(std::vector<std::string> argv, const std::string& out_base, int* display) {
  *display = -1;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return Child();
  }
  argv.insert(argv.begin() + 1, {"-displayfd", "3"});
  Child c = Child::Start(argv, out_base, "", p[1]);
  close(p[1]);
  std::string got;
  char buf[32];
  pollfd pf{p[0], POLLIN, 0};
  while (got.find('\n') == std::string::npos && poll(&pf, 1, 20000) == 1) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  if (got.empty() || !std::isdigit(static_cast<unsigned char>(got[0]))) {
    ADD_FAILURE() << argv[0] << " gave no display: " << c.Err();
  } else {
    *display = std::atoi(got.c_str());
  }
  return c;
}

// An X display with a known, non-uniform picture on it (retried while the
// X server is still starting).
void Paint(int display) {
  const std::string cmd =
      "DISPLAY=:" + std::to_string(display) + " xsetroot -mod 5 3 -fg red -bg blue 2>/dev/null";
  ASSERT_TRUE(testing_util::WaitUntil([&] { return std::system(cmd.c_str()) == 0; }));
}

struct Desktop {
  Child server, vnc;  // the X server (Xvnc itself, or Xvfb under x11vnc)
  int port = 0;
  int display = 0;
};

Desktop StartXvnc(const TempDir& dir, const std::vector<std::string>& extra) {
  Desktop d;
  d.port = testing_util::PickFreePort();
  std::vector<std::string> argv = {
      "Xvnc", "-rfbport", std::to_string(d.port), "-geometry", "320x240", "-depth", "24"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  d.server = StartXServer(argv, dir.File("xvnc"), &d.display);
  EXPECT_TRUE(testing_util::WaitForPort(d.port)) << d.server.Err();
  Paint(d.display);
  return d;
}

Child StartGlimra(const TempDir& dir, std::vector<std::string> args, int port) {
  args.insert(args.begin(), testing_util::BinPath("Glimra"));
  Child c = Child::Start(args, dir.File("glimra"));
  EXPECT_TRUE(testing_util::WaitForPort(port)) << c.Out();
  return c;
}

std::string Capture(const TempDir& dir, const std::string& where, const std::string& name) {
  std::string file = dir.File(name + ".png");
  int rc = glimra_test::Run({"gvnccapture", where, file}, dir.File(name));
  EXPECT_EQ(rc, 0) << name << ": " << testing_util::ReadFile(dir.File(name + ".err"));
  return testing_util::ReadFile(file);
}

// One whole framebuffer, raw, through a libvncclient viewer that uses only
// `encodings`.
std::string Grab(const TempDir& dir, int port, const std::string& encodings,
                 const std::string& password, const std::string& name) {
  std::string file = dir.File(name + ".raw");
  int rc = glimra_test::Run({testing_util::BinPath("glimra_rfb_grab"), "127.0.0.1",
                             std::to_string(port), encodings, password, file},
                            dir.File(name));
  EXPECT_EQ(rc, 0) << name << ": " << testing_util::ReadFile(dir.File(name + ".err"));
  return rc == 0 ? testing_util::ReadFile(file) : "";
}

// Whether a grabbed picture shows what Paint drew: two colours, each on a
// fifth of the pixels or more. A uniform picture would match a grab that
// got no pixels at all.
bool ShowsThePaintedPattern(const std::string& raw) {
  std::map<uint32_t, size_t> count;
  for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
    uint32_t v;
    std::memcpy(&v, raw.data() + i, 4);
    ++count[v];
  }
  size_t large = 0;
  for (const auto& [colour, n] : count) large += n * 5 >= raw.size() / 4;
  return large >= 2;
}

// The first recording in `dir` that holds more than its start and that
// `glimra` has closed, as it does once the session is over and everything
// is written; empty if none is by the deadline.
std::string WaitForRecording(const std::string& dir, const Child& glimra) {
  std::string rec;
  testing_util::WaitUntil([&] {
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      if (std::filesystem::file_size(e.path()) > 100 && !glimra.HoldsOpen(e.path())) {
        rec = e.path();
      }
    }
    return !rec.empty();
  });
  return rec;
}

// A replay session serving one recording on a TCP port of its own.
struct ReplayServer {
  explicit ReplayServer(const std::string& recording) {
    proxy.SingleSession = std::make_shared<VncSession>();
    proxy.SingleSession->Type = SessionTypeReplayServer;
    proxy.SingleSession->ReplayFilePath = recording;
    port = testing_util::PickFreePort();
    auto fd = TcpListen(":" + std::to_string(port));
    EXPECT_TRUE(fd.ok());
    listen_fd = std::move(fd.value());
    loop = std::thread([this] {
      // Ends when the listener is shut down; the tests look at the viewers.
      TcpAcceptLoop(listen_fd.get(), &proxy.BuildServerConfig()).IgnoreError();
    });
  }
  ~ReplayServer() {
    shutdown(listen_fd.get(), SHUT_RDWR);
    loop.join();
  }
  Glimra proxy;
  int port = 0;
  base::UniqueFd listen_fd;
  std::thread loop;
};

// Xvnc on a Unix socket, no password: what a viewer grabs through Glimra is
// what it grabs from Xvnc; the session's recording, played back, shows the
// same picture again.
TEST(EndToEndTest, XvncOnUnixSocketRecordedAndPlayedBack) {
  REQUIRE("Xvnc");
  REQUIRE("gvnccapture");
  TempDir dir;
  std::filesystem::create_directory(dir.File("rec"));
  Desktop d = StartXvnc(dir, {"-SecurityTypes", "None", "-rfbunixpath", dir.File("vnc.sock")});
  const int port = testing_util::PickFreePort();
  Child glimra = StartGlimra(dir,
                             {"-tcpPort", std::to_string(port), "-target", dir.File("vnc.sock"),
                              "-recDir", dir.File("rec")},
                             port);
  const std::string direct = Capture(dir, Display(d.port), "direct");
  ASSERT_FALSE(direct.empty());
  EXPECT_TRUE(Capture(dir, Display(port), "proxied") == direct) << glimra.Out();

  // The viewer has left, so its recording is complete.
  const std::string rec = WaitForRecording(dir.File("rec"), glimra);
  ASSERT_FALSE(rec.empty());
  ReplayServer replay(rec);
  const int replay_port = replay.port;
  EXPECT_TRUE(Capture(dir, Display(replay_port), "replayed") == direct);
}

// Passwords on both legs: Xvnc asks for one on TCP, Glimra for another.
TEST(EndToEndTest, XvncOverTcpWithPasswordsOnBothLegs) {
  REQUIRE("Xvnc");
  REQUIRE("vncpasswd");
  TempDir dir;
  ASSERT_EQ(std::system(("echo target-pw | vncpasswd -f > " + dir.File("target.pw")).c_str()), 0);
  Desktop d = StartXvnc(dir, {"-SecurityTypes", "VncAuth", "-PasswordFile", dir.File("target.pw")});
  const int port = testing_util::PickFreePort();
  Child glimra = StartGlimra(
      dir,
      {"-tcpPort", std::to_string(port), "-target", "127.0.0.1:" + std::to_string(d.port),
       "-targPass", "target-pw", "-vncPass", "proxy-pw"},
      port);
  const std::string direct = Grab(dir, d.port, "hextile", "target-pw", "direct");
  ASSERT_EQ(direct.size(), 320u * 240 * 4);
  EXPECT_TRUE(ShowsThePaintedPattern(direct));
  EXPECT_TRUE(Grab(dir, port, "hextile", "proxy-pw", "proxied") == direct) << glimra.Out();
  EXPECT_NE(glimra_test::Run({testing_util::BinPath("glimra_rfb_grab"), "127.0.0.1",
                              std::to_string(port), "hextile", "wrong", dir.File("wrong.raw")},
                             dir.File("wrong")),
            0);
  EXPECT_EQ(glimra.Out().find("target-pw"), std::string::npos);
  EXPECT_EQ(glimra.Out().find("proxy-pw"), std::string::npos);
}

// x11vnc sends the encodings Xvnc never does.
// An X server without VNC of its own (Xvfb), for x11vnc or for a viewer's
// window. An X server resets when its last client leaves, and the painter
// is the only one before x11vnc comes: -noreset keeps its picture.
Child StartXvfb(const TempDir& dir, const std::string& screen, const std::string& name,
                int* display) {
  return StartXServer({"Xvfb", "-noreset", "-screen", "0", screen, "-nolisten", "tcp"},
                      dir.File(name), display);
}

// x11vnc sharing a painted 320x240 Xvfb desktop.
Desktop StartX11vnc(const TempDir& dir) {
  Desktop d;
  d.port = testing_util::PickFreePort();
  d.server = StartXvfb(dir, "320x240x24", "xvfb", &d.display);
  Paint(d.display);
  d.vnc = Child::Start({"x11vnc", "-display", ":" + std::to_string(d.display), "-rfbport",
                        std::to_string(d.port), "-nopw",
                        // A killed x11vnc leaves its shared memory behind.
                        "-noshm", "-forever", "-shared", "-localhost"},
                       dir.File("x11vnc"));
  EXPECT_TRUE(testing_util::WaitForPort(d.port, std::chrono::seconds(20))) << d.vnc.Err();
  return d;
}

TEST(EndToEndTest, X11vncEncodingsRelayedUnchanged) {
  REQUIRE("Xvfb");
  REQUIRE("x11vnc");
  TempDir dir;
  Desktop d = StartX11vnc(dir);
  ASSERT_FALSE(HasFailure());
  // One Glimra for every viewer in turn: a viewer's leave ends only its
  // own session, although x11vnc keeps sending to it.
  const int port = testing_util::PickFreePort();
  Child glimra = StartGlimra(
      dir, {"-tcpPort", std::to_string(port), "-target", "127.0.0.1:" + std::to_string(d.port)},
      port);
  for (const std::string enc : {"zlib", "corre", "rre", "hextile", "tight", "zrle"}) {
    const std::string direct = Grab(dir, d.port, enc, "", "direct-" + enc);
    ASSERT_EQ(direct.size(), 320u * 240 * 4) << enc;
    EXPECT_TRUE(ShowsThePaintedPattern(direct)) << enc;
    EXPECT_TRUE(Grab(dir, port, enc, "", "proxied-" + enc) == direct)
        << enc << ": " << glimra.Out();
  }
  EXPECT_TRUE(glimra.Running()) << glimra.Out();
}

// A viewer that speaks only RFB 3.3 (the server picks the security type; no
// SecurityResult after None) gets through Glimra, with and without a
// proxy password, the picture it gets from Xvnc itself; a wrong password
// ends it instead of leaving it waiting.
TEST(EndToEndTest, Rfb33ViewerWithAndWithoutPassword) {
  REQUIRE("Xvnc");
  REQUIRE("vncsnapshot");
  REQUIRE("vncpasswd");
  TempDir dir;
  ASSERT_EQ(std::system(("echo proxy-pw | vncpasswd -f > " + dir.File("right.pw")).c_str()), 0);
  ASSERT_EQ(std::system(("echo wrong-pw | vncpasswd -f > " + dir.File("wrong.pw")).c_str()), 0);
  Desktop d = StartXvnc(dir, {"-SecurityTypes", "None"});
  // Hextile: with its default encodings this viewer waits forever on Xvnc
  // itself.
  auto snapshot = [&](int port, const std::string& pw_file, const std::string& name) {
    std::vector<std::string> argv = {"vncsnapshot", "-allowblank", "-encodings", "hextile"};
    if (!pw_file.empty()) argv.insert(argv.end(), {"-passwd", pw_file});
    argv.insert(argv.end(), {Display(port), dir.File(name + ".jpg")});
    int rc = glimra_test::Run(argv, dir.File(name));
    return std::pair(rc, testing_util::ReadFile(dir.File(name + ".jpg")));
  };
  const auto [direct_rc, direct] = snapshot(d.port, "", "direct");
  ASSERT_EQ(direct_rc, 0) << testing_util::ReadFile(dir.File("direct.err"));
  ASSERT_FALSE(direct.empty());

  struct Case {
    std::string proxy_pw, pw_file;
    bool accepted;
  } cases[] = {{"", "", true},
               {"proxy-pw", dir.File("right.pw"), true},
               {"proxy-pw", dir.File("wrong.pw"), false}};
  for (const auto& c : cases) {
    const std::string name = "proxied-" + std::to_string(&c - cases);
    SCOPED_TRACE(name);
    const int port = testing_util::PickFreePort();
    std::vector<std::string> args = {"-tcpPort", std::to_string(port), "-target",
                                     "127.0.0.1:" + std::to_string(d.port)};
    if (!c.proxy_pw.empty()) args.insert(args.end(), {"-vncPass", c.proxy_pw});
    Child glimra = StartGlimra(dir, args, port);
    const auto [rc, picture] = snapshot(port, c.pw_file, name);
    if (c.accepted) {
      EXPECT_EQ(rc, 0) << testing_util::ReadFile(dir.File(name + ".err")) << glimra.Out();
      EXPECT_TRUE(picture == direct);
    } else {
      // Not -1: it was told and did not wait for the timeout.
      EXPECT_GT(rc, 0) << testing_util::ReadFile(dir.File(name + ".err"));
      EXPECT_TRUE(picture.empty());
    }
  }
}

std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Pure red and pure blue pixels of a binary PPM picture.
std::pair<size_t, size_t> CountRedAndBlue(const std::string& ppm) {
  size_t pos = 0;
  for (int fields = 0; fields < 4 && pos < ppm.size(); ++fields) {  // P6, width, height, maxval
    while (pos < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[pos]))) ++pos;
    while (pos < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[pos]))) ++pos;
  }
  ++pos;
  size_t red = 0, blue = 0;
  for (; pos + 3 <= ppm.size(); pos += 3) {
    const auto r = uint8_t(ppm[pos]), g = uint8_t(ppm[pos + 1]), b = uint8_t(ppm[pos + 2]);
    red += r == 255 && g == 0 && b == 0;
    blue += r == 0 && g == 0 && b == 255;
  }
  return {red, blue};
}

// The size of an X display as xdpyinfo gives it ("400x300"), or empty.
std::string DisplaySize(int display) {
  const std::string out =
      CommandOutput("DISPLAY=:" + std::to_string(display) + " xdpyinfo 2>/dev/null");
  size_t at = out.find("dimensions:");
  if (at == std::string::npos) return "";
  at = out.find_first_not_of(' ', at + 11);
  return out.substr(at, out.find(' ', at) - at);
}

// A desktop viewer in an Xvfb display of its own, on Glimra's TCP port.
struct DesktopViewer {
  DesktopViewer(const TempDir& dir, int port, const std::vector<std::string>& options)
      : x(StartXvfb(dir, "1024x768x24", "viewer-x", &display)) {
    std::vector<std::string> argv = {"env", "DISPLAY=:" + std::to_string(display),
                                     "xtigervncviewer", "-AlertOnFatalError=0",
                                     "-ReconnectOnError=0"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("127.0.0.1::" + std::to_string(port));
    viewer = Child::Start(argv, dir.File("viewer"));
  }
  // The desktop's red and blue shown in the viewer's window.
  bool ShowsRedAndBlue() const {
    auto [red, blue] = CountRedAndBlue(CommandOutput("import -display :" + std::to_string(display) +
                                                     " -window root -depth 8 ppm:- 2>/dev/null"));
    return red > 1000 && blue > 1000;
  }
  int display;
  Child x, viewer;
};

// TigerVNC's viewer asks Xvnc for a new desktop size through Glimra, from
// its command line and when its window is resized; Xvnc follows both times
// and the viewer stays connected.
TEST(EndToEndTest, TigerVncViewerResizesTheDesktopThroughGlimra) {
  for (const char* prog : {"Xvnc", "Xvfb", "xtigervncviewer", "xdotool", "xdpyinfo"}) REQUIRE(prog);
  TempDir dir;
  Desktop d = StartXvnc(dir, {"-SecurityTypes", "None"});
  const int port = testing_util::PickFreePort();
  Child glimra = StartGlimra(
      dir, {"-tcpPort", std::to_string(port), "-target", "127.0.0.1:" + std::to_string(d.port)},
      port);
  DesktopViewer v(dir, port, {"-DesktopSize", "400x300"});
  EXPECT_TRUE(testing_util::WaitUntil([&] { return DisplaySize(d.display) == "400x300"; },
                                      std::chrono::seconds(15)))
      << v.viewer.Err() << glimra.Out();
  std::string window;
  ASSERT_TRUE(testing_util::WaitUntil([&] {
    window = CommandOutput("DISPLAY=:" + std::to_string(v.display) +
                           " xdotool search --name TigerVNC 2>/dev/null");
    return !window.empty();
  }));
  window = window.substr(0, window.find('\n'));
  ASSERT_EQ(std::system(("DISPLAY=:" + std::to_string(v.display) + " xdotool windowsize " + window +
                         " 500 350")
                            .c_str()),
            0);
  EXPECT_TRUE(testing_util::WaitUntil([&] { return DisplaySize(d.display) == "500x350"; }))
      << DisplaySize(d.display);
  EXPECT_TRUE(v.viewer.Running()) << v.viewer.Err();
  EXPECT_TRUE(glimra.Running());
  EXPECT_EQ(glimra.Out().find("unsupported message-type"), std::string::npos) << glimra.Out();
}

// x11vnc sends Tight JPEG rectangles to TigerVNC's viewer in an 8-bit pixel
// format (rgb332); Glimra reads them by their length and the session goes
// on through later ones.
TEST(EndToEndTest, X11vncTightJpegInAnEightBitFormat) {
  for (const char* prog : {"Xvfb", "x11vnc", "xtigervncviewer", "display", "convert"})
    REQUIRE(prog);
  TempDir dir;
  Desktop d = StartX11vnc(dir);
  ASSERT_FALSE(HasFailure());
  // A photograph-like picture, which x11vnc sends as JPEG.
  ASSERT_EQ(std::system(("convert -size 320x240 plasma:fractal " + dir.File("photo.png")).c_str()),
            0);
  const std::string show = "DISPLAY=:" + std::to_string(d.display) + " display -window root " +
                           dir.File("photo.png") + " 2>/dev/null";
  std::system(show.c_str());  // paints the root window; its status is of no use here
  const int port = testing_util::PickFreePort();
  Child glimra = StartGlimra(dir,
                             {"-tcpPort", std::to_string(port), "-target",
                              "127.0.0.1:" + std::to_string(d.port), "-logLevel", "debug"},
                             port);
  DesktopViewer v(dir, port,
                  {"-AutoSelect=0", "-FullColor=0", "-LowColorLevel", "2", "-PreferredEncoding",
                   "Tight", "-QualityLevel", "5"});
  auto jpegs = [&] {
    const std::string out = glimra.Out();
    size_t n = 0;
    for (size_t at = out.find("reading jpeg"); at != std::string::npos;
         at = out.find("reading jpeg", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(testing_util::WaitUntil([&] { return jpegs() > 0; }, std::chrono::seconds(15)))
      << v.viewer.Err();
  const size_t first = jpegs();
  std::system(
      ("convert -size 320x240 plasma:fractal " + dir.File("photo.png") + " && " + show).c_str());
  EXPECT_TRUE(testing_util::WaitUntil([&] { return jpegs() > first; }, std::chrono::seconds(15)));
  EXPECT_NE(v.viewer.Err().find("depth 8 (8bpp)"), std::string::npos) << v.viewer.Err();
  EXPECT_TRUE(v.viewer.Running()) << v.viewer.Err();
  EXPECT_TRUE(glimra.Running());
  EXPECT_EQ(glimra.Out().find("ClientConn.MainLoop: exiting!"), std::string::npos);
}

// TigerVNC's viewer asks for shared access, so a second viewer meanwhile
// joins beside it instead of ending it. Then a service stop (SIGTERM) while
// the first is still connected: the recording is finished first, and
// Glimra's -replay serves it to a real viewer with the desktop's picture.
TEST(EndToEndTest, SigtermMidSessionLeavesARecordingThatPlaysBack) {
  for (const char* prog : {"Xvnc", "Xvfb", "xtigervncviewer", "import", "gvnccapture"})
    REQUIRE(prog);
  TempDir dir;
  std::filesystem::create_directory(dir.File("rec"));
  Desktop d = StartXvnc(dir, {"-SecurityTypes", "None"});
  const std::string direct = Capture(dir, Display(d.port), "direct");
  const int port = testing_util::PickFreePort();
  Child glimra = StartGlimra(dir,
                             {"-tcpPort", std::to_string(port), "-target",
                              "127.0.0.1:" + std::to_string(d.port), "-recDir", dir.File("rec")},
                             port);
  DesktopViewer v(dir, port, {"-Shared=1"});
  ASSERT_TRUE(
      testing_util::WaitUntil([&] { return v.ShowsRedAndBlue(); }, std::chrono::seconds(15)))
      << v.viewer.Err();
  // libvncclient's viewer asks for shared access too.
  const std::string second = Grab(dir, port, "hextile", "", "second");
  EXPECT_EQ(second.size(), 320u * 240 * 4);
  EXPECT_TRUE(second == Grab(dir, d.port, "hextile", "", "direct-raw"));
  EXPECT_TRUE(v.viewer.Running()) << v.viewer.Err();
  glimra.Signal(SIGTERM);
  EXPECT_EQ(glimra.Wait(std::chrono::seconds(10)), -1);
  EXPECT_EQ(glimra.KilledBy(), SIGTERM);
  // The first viewer's recording: the earlier second, or within the same
  // second the name without the "-1" of the second viewer's.
  std::string rec;
  for (auto& e : std::filesystem::directory_iterator(dir.File("rec"))) {
    const std::string p = e.path();
    if (rec.empty() || std::make_pair(p.size(), p) < std::make_pair(rec.size(), rec)) rec = p;
  }
  ASSERT_FALSE(rec.empty());

  const int replay_port = testing_util::PickFreePort();
  Child replay =
      StartGlimra(dir, {"-tcpPort", std::to_string(replay_port), "-replay", rec}, replay_port);
  EXPECT_TRUE(Capture(dir, Display(replay_port), "replayed") == direct) << replay.Out();
}

// A page in headless Chromium, held open on the real clock until the
// JavaScript expression `ready` is true on it (or a minute has passed),
// then its screenshot in dir/name.png. True when the page got ready. The
// driver bounds each of its own waits for the browser (20 s); the bound
// here is only for a driver that hangs itself.
bool OpenPageUntil(const TempDir& dir, const std::string& url, const std::string& name,
                   const std::string& ready) {
  const int rc =
      glimra_test::Run({"python3", testing_util::SourcePath("glimra/proxy/testing/browser_shot.py"),
                        url, dir.File(name + ".png"), dir.File(name + "-profile"), "60", ready},
                       dir.File(name), std::chrono::seconds(150));
  EXPECT_LE(rc, 1) << testing_util::ReadFile(dir.File(name + ".err"));
  return rc == 0;
}

// True on a page whose canvas shows more than a thousand pixels of each of
// the desktop's pure red and pure blue.
constexpr char kCanvasShowsTheDesktop[] = R"js((() => {
  const c = document.querySelector('canvas');
  if (!c || !c.width || !c.height) return false;
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let red = 0, blue = 0;
  for (let i = 0; i < d.length; i += 4) {
    if (d[i] == 255 && d[i + 1] == 0 && d[i + 2] == 0) ++red;
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 255) ++blue;
  }
  return red > 1000 && blue > 1000;
})())js";

// The screenshot dir/name.png shows the desktop's red and blue.
bool ShotShowsTheDesktop(const TempDir& dir, const std::string& name) {
  auto [red, blue] =
      CountRedAndBlue(CommandOutput("convert " + dir.File(name + ".png") + " ppm:-"));
  return red > 1000 && blue > 1000;
}

// noVNC in headless Chromium over Glimra's WebSocket port: the page shows
// the desktop, its key and pointer input reach the X server, and the
// session's recording, played back, gives a viewer exactly the recorded
// bytes.
TEST(EndToEndTest, NoVncOverWebSocketShowsTheDesktopTakesInputAndIsRecorded) {
  REQUIRE("Xvnc");
  REQUIRE("chromium");
  REQUIRE("xset");
  REQUIRE("convert");  // PNG to PPM for counting colours
  if (!std::filesystem::exists("/usr/share/novnc/core/rfb.js"))
    GTEST_SKIP() << "noVNC is not installed";
  TempDir dir;
  std::filesystem::create_directory(dir.File("web"));
  std::filesystem::create_directory_symlink("/usr/share/novnc", dir.File("web/novnc"));
  std::filesystem::copy_file(testing_util::SourcePath("glimra/proxy/testing/novnc_input.html"),
                             dir.File("web/input.html"));
  const int http = testing_util::PickFreePort();
  Child web = Child::Start({"python3", "-m", "http.server", std::to_string(http), "--bind",
                            "127.0.0.1", "--directory", dir.File("web")},
                           dir.File("http"));
  ASSERT_TRUE(testing_util::WaitForPort(http));
  std::filesystem::create_directory(dir.File("rec"));
  Desktop d = StartXvnc(dir, {"-SecurityTypes", "None", "-rfbunixpath", dir.File("vnc.sock")});
  const std::string xset = "DISPLAY=:" + std::to_string(d.display) + " xset q";
  ASSERT_NE(CommandOutput(xset).find("Caps Lock:   off"), std::string::npos);
  const int ws = testing_util::PickFreePort();
  Child glimra = StartGlimra(
      dir,
      {"-wsPort", std::to_string(ws), "-target", dir.File("vnc.sock"), "-recDir", dir.File("rec")},
      ws);
  // The page sends its input once connected; it is ready when it has also
  // drawn the desktop.
  EXPECT_TRUE(OpenPageUntil(
      dir, "http://127.0.0.1:" + std::to_string(http) + "/input.html?port=" + std::to_string(ws),
      "shot", "document.title == 'input sent' && " + std::string(kCanvasShowsTheDesktop)))
      << glimra.Out();
  EXPECT_TRUE(ShotShowsTheDesktop(dir, "shot"));
  EXPECT_TRUE(testing_util::WaitUntil([&] {
    return CommandOutput(xset).find("Caps Lock:   on") != std::string::npos;
  })) << glimra.Out();
  if (Have(testing_util::BinPath("glimra_x_pointer"))) {
    const std::string pointer =
        testing_util::BinPath("glimra_x_pointer") + " :" + std::to_string(d.display);
    EXPECT_TRUE(testing_util::WaitUntil([&] { return CommandOutput(pointer) == "37 41\n"; }))
        << CommandOutput(pointer);
  }
  EXPECT_TRUE(glimra.Running()) << glimra.Out();

  // The browser has gone, so the recording is complete.
  const std::string rec = WaitForRecording(dir.File("rec"), glimra);
  ASSERT_FALSE(rec.empty());
  // The recorded messages: the blocks' data after the start of the stream.
  const std::string file = testing_util::ReadFile(rec);
  std::string stream;
  for (size_t pos = 12; pos + 4 <= file.size();) {
    uint32_t n = uint32_t(uint8_t(file[pos])) << 24 | uint32_t(uint8_t(file[pos + 1])) << 16 |
                 uint32_t(uint8_t(file[pos + 2])) << 8 | uint8_t(file[pos + 3]);
    stream += file.substr(pos + 4, n);
    pos += 4 + ((n + 3) & ~3u) + 4;
  }
  ASSERT_GT(stream.size(), 40u);
  const uint32_t name_len = uint32_t(uint8_t(stream[36])) << 24 |
                            uint32_t(uint8_t(stream[37])) << 16 |
                            uint32_t(uint8_t(stream[38])) << 8 | uint8_t(stream[39]);
  ASSERT_LE(40u + name_len, stream.size());
  const std::string messages = stream.substr(40 + name_len);
  ASSERT_FALSE(messages.empty());

  ReplayServer replay(rec);
  const int replay_port = replay.port;
  int v = glimra_test::DialLoopback(replay_port);
  ASSERT_GE(v, 0);
  EXPECT_EQ(glimra_test::ReadN(v, 12), "RFB 003.008\n");
  glimra_test::WriteAll(v, "RFB 003.008\n");
  EXPECT_EQ(glimra_test::ReadN(v, 2), std::string("\x01\x01", 2));
  glimra_test::WriteAll(v, std::string("\x01", 1));
  EXPECT_EQ(glimra_test::ReadN(v, 4), std::string(4, '\0'));
  glimra_test::WriteAll(v, std::string("\x01", 1));
  EXPECT_EQ(glimra_test::ReadN(v, 24 + 8).substr(4, 16),
            stream.substr(20, 13) + std::string(3, '\0'));
  // One request per recorded message, and more: the extra ones play nothing.
  const std::string request("\x03\x00\x00\x00\x00\x00\x01\x40\x00\xf0", 10);
  std::string all;
  for (int i = 0; i < 200; ++i) all += request;
  glimra_test::WriteAll(v, all);
  EXPECT_TRUE(glimra_test::ReadN(v, messages.size()) == messages);
  close(v);
}

// noVNC's own page (with its query up to the host) on a WebSocket port,
// until it shows the desktop; true when its screenshot shows it.
bool NoVncShowsTheDesktop(const TempDir& dir, int http, int ws, const std::string& name,
                          const std::string& page = "vnc_lite.html?") {
  const std::string url = "http://127.0.0.1:" + std::to_string(http) + "/" + page +
                          "host=127.0.0.1&port=" + std::to_string(ws);
  return OpenPageUntil(dir, url, name, kCanvasShowsTheDesktop) && ShotShowsTheDesktop(dir, name);
}

// A page reload is a new viewer within the idle time: the same Glimra
// serves it. After the last visit Glimra waits -preTimeout seconds and ends
// with status 0. The recording of a visit, served by -replay over wss://
// with a test authority's certificate, shows the desktop in noVNC again.
TEST(EndToEndTest, NoVncReloadKeepsTheSessionAndItsRecordingReplaysInTheBrowser) {
  for (const char* prog : {"Xvnc", "chromium", "convert"}) REQUIRE(prog);
  if (!std::filesystem::exists("/usr/share/novnc/vnc_lite.html"))
    GTEST_SKIP() << "noVNC is not installed";
  TempDir dir;
  std::filesystem::create_directory(dir.File("rec"));
  const int http = testing_util::PickFreePort();
  Child web = Child::Start({"python3", "-m", "http.server", std::to_string(http), "--bind",
                            "127.0.0.1", "--directory", "/usr/share/novnc"},
                           dir.File("http"));
  ASSERT_TRUE(testing_util::WaitForPort(http));
  Desktop d = StartXvnc(dir, {"-SecurityTypes", "None", "-rfbunixpath", dir.File("vnc.sock")});
  const int ws = testing_util::PickFreePort();
  Child glimra = StartGlimra(dir,
                             {"-wsPort", std::to_string(ws), "-target", dir.File("vnc.sock"),
                              "-recDir", dir.File("rec"), "-preTimeout", "8"},
                             ws);
  EXPECT_TRUE(NoVncShowsTheDesktop(dir, http, ws, "visit")) << glimra.Out();
  EXPECT_TRUE(NoVncShowsTheDesktop(dir, http, ws, "reload")) << glimra.Out();
  const auto left = std::chrono::steady_clock::now();
  EXPECT_EQ(glimra.Wait(std::chrono::seconds(30)), 0) << glimra.Out();
  EXPECT_GE(std::chrono::steady_clock::now() - left, std::chrono::seconds(6));

  std::vector<std::string> recs;
  for (auto& e : std::filesystem::directory_iterator(dir.File("rec"))) recs.push_back(e.path());
  ASSERT_EQ(recs.size(), 2u);
  testing_util::TestPki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  const int replay_ws = testing_util::PickFreePort();
  Child replay = StartGlimra(dir,
                             {"-wsPort", std::to_string(replay_ws), "-wsCert", pki.server_cert(),
                              "-wsKey", pki.server_key(), "-replay", recs[0]},
                             replay_ws);
  EXPECT_TRUE(
      NoVncShowsTheDesktop(dir, http, replay_ws, "replay", "vnc.html?autoconnect=true&encrypt=1&"))
      << replay.Out();
}

// noVNC's remote resizing: the page asks, through Glimra, for a desktop the
// width of its browser window, and Xvnc follows.
TEST(EndToEndTest, NoVncRemoteResizingReachesTheTarget) {
  for (const char* prog : {"Xvnc", "chromium", "xdpyinfo"}) REQUIRE(prog);
  if (!std::filesystem::exists("/usr/share/novnc/vnc.html"))
    GTEST_SKIP() << "noVNC is not installed";
  TempDir dir;
  const int http = testing_util::PickFreePort();
  Child web = Child::Start({"python3", "-m", "http.server", std::to_string(http), "--bind",
                            "127.0.0.1", "--directory", "/usr/share/novnc"},
                           dir.File("http"));
  ASSERT_TRUE(testing_util::WaitForPort(http));
  Desktop d = StartXvnc(dir, {"-SecurityTypes", "None"});
  const int ws = testing_util::PickFreePort();
  Child glimra = StartGlimra(
      dir, {"-wsPort", std::to_string(ws), "-target", "127.0.0.1:" + std::to_string(d.port)}, ws);
  // Ready once the framebuffer the page draws has taken the window's width.
  EXPECT_TRUE(OpenPageUntil(
      dir,
      "http://127.0.0.1:" + std::to_string(http) +
          "/vnc.html?autoconnect=true&resize=remote&host=127.0.0.1&port=" + std::to_string(ws),
      "resize", "document.querySelector('canvas')?.width == 640"))
      << glimra.Out();
  const std::string size = DisplaySize(d.display);
  EXPECT_EQ(size.substr(0, 4), "640x") << size << glimra.Out();
  EXPECT_EQ(glimra.Out().find("unsupported message-type"), std::string::npos) << glimra.Out();
}

}  // namespace
}  // namespace glimra
