// The client side against real desktops: TigerVNC's Xvnc (over a Unix
// socket, with VNC authentication) and x11vnc on Xvfb (over TCP). The
// desktop is repainted with changing patterns while updates stream in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "glimra/client/testdata/follow_check.h"
#include "gtest/gtest.h"
#include "lib/testing/test_util.h"

namespace glimra {
namespace {

bool Installed(const char* program) {
  return access((std::string("/usr/bin/") + program).c_str(), X_OK) == 0;
}

// A child process, ended by its id when the test is done.
class Child {
 public:
  // Starts `argv`; with `display_fd`, the child's fd 3 is the write end of
  // a pipe on which an X server announces its display number.
  bool Start(const std::vector<std::string>& argv, bool display_fd) {
    int fds[2] = {-1, -1};
    if (display_fd && pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      if (display_fd) dup2(fds[1], 3);
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    if (!display_fd) return pid_ > 0;
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 15000) == 1) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) return false;
    display_ = std::stoi(number);
    return true;
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Servers that do not go within a few seconds are killed.
    if (!testing_util::WaitUntil([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                 std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int display() const { return display_; }

 private:
  pid_t pid_ = -1;
  int display_ = -1;
};

// Repaints the root window of `display` with the k-th pattern.
void Repaint(int display, const testing_util::TempDir& dir, int k) {
  static const char* kColours[] = {"red", "navy", "gold", "white", "black", "seagreen"};
  std::mt19937 rng(k);
  std::string cmd =
      "DISPLAY=:" + std::to_string(display) + " /usr/bin/timeout 10 /usr/bin/xsetroot ";
  switch (k % 3) {
    case 0:
      cmd += std::string("-solid ") + kColours[k % 6];
      break;
    case 1: {
      // A random two-colour bitmap, tiled over the screen.
      int w = 8 + static_cast<int>(rng() % 40), h = 8 + static_cast<int>(rng() % 40);
      std::string xbm = "#define p_width " + std::to_string(w) + "\n#define p_height " +
                        std::to_string(h) + "\nstatic unsigned char p_bits[] = {";
      for (int i = 0; i < ((w + 7) / 8) * h; ++i) xbm += std::to_string(rng() % 256) + ",";
      xbm += "};\n";
      std::string file = dir.File("p" + std::to_string(k) + ".xbm");
      testing_util::WriteFile(file, xbm);
      cmd += "-bitmap " + file + " -fg " + kColours[k % 6] + " -bg " + kColours[(k + 1) % 6];
      break;
    }
    default:
      cmd += "-mod " + std::to_string(2 + k % 13) + " " + std::to_string(3 + k % 7) + " -fg " +
             kColours[(k + 2) % 6] + " -bg " + kColours[(k + 3) % 6];
  }
  cmd += " >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
}

// Keeps repainting the desktop while it lives.
class Painter {
 public:
  Painter(int display, const testing_util::TempDir& dir)
      : thread_([this, display, &dir] {
          for (int k = 0; !stop_; ++k) Repaint(display, dir, k);
        }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The pseudo-encodings real viewers ask for, with payloads or without.
std::vector<EncodingType> WithPseudo(std::vector<EncodingType> encs) {
  for (EncodingType e : {EncCursorPseudo, EncLastRectPseudo, EncExtendedDesktopSizePseudo,
                         EncDesktopNamePseudo, EncLedStatePseudo, EncDesktopSizePseudo,
                         EncQEMUExtendedKeyEventPseudo, EncPointerPosPseudo}) {
    encs.push_back(e);
  }
  return encs;
}

struct Param {
  const char* name;
  std::vector<EncodingType> encodings;
  int bpp;
};

class XvncTest : public testing::TestWithParam<Param> {};

TEST_P(XvncTest, FollowsTheDesktop) {
  if (!Installed("Xvnc") || !Installed("vncpasswd") || !Installed("xsetroot")) {
    GTEST_SKIP() << "Xvnc, vncpasswd or xsetroot missing";
  }
  const Param& p = GetParam();
  testing_util::TempDir dir;
  const std::string pw = dir.File("pw"), sock = dir.File("sock");
  ASSERT_EQ(std::system(("echo secret | /usr/bin/vncpasswd -f > " + pw).c_str()), 0);
  Child xvnc;
  ASSERT_TRUE(xvnc.Start({"/usr/bin/Xvnc", "-displayfd", "3", "-geometry", "320x200", "-depth",
                          "24", "-rfbunixpath", sock, "-rfbport", "-1", "-nolisten", "tcp",
                          "-SecurityTypes", "VncAuth", "-PasswordFile", pw, "-desktop", "xtest"},
                         true));
  ASSERT_TRUE(testing_util::WaitUntil([&] { return access(sock.c_str(), F_OK) == 0; }));

  // A wrong password is refused with the server's reason.
  testdata::FollowOptions wrong;
  wrong.auth = {std::make_shared<PasswordAuth>("wrong"), std::make_shared<ClientAuthNone>()};
  auto refused = testdata::FollowUpdates(testdata::DialUnix(sock), wrong);
  EXPECT_EQ(refused.connect_error.rfind("security handshake failed: ", 0), 0u)
      << refused.connect_error;

  testdata::FollowOptions o;
  o.auth = {std::make_shared<PasswordAuth>("secret"), std::make_shared<ClientAuthNone>()};
  o.bpp = p.bpp;
  o.encodings = WithPseudo(p.encodings);
  o.updates = 200;
  Painter painter(xvnc.display(), dir);
  auto r = testdata::FollowUpdates(testdata::DialUnix(sock), o);
  ASSERT_EQ(r.connect_error, "");
  EXPECT_EQ(r.desktop_name, "xtest");
  EXPECT_FALSE(r.loop_ended) << "the reading loop lost step";
  EXPECT_EQ(r.updates, o.updates);
  EXPECT_TRUE(r.bytes_match);
  if (p.encodings[0] != EncRaw) {
    EXPECT_GT(r.rects[p.encodings[0]], 0);
  }
  EXPECT_GT(r.rects[EncExtendedDesktopSizePseudo], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, XvncTest,
    testing::Values(Param{"Raw8", {EncRaw}, 8}, Param{"RRE16", {EncRRE}, 16},
                    Param{"Hextile8", {EncHextile}, 8}, Param{"Hextile32", {EncHextile}, 32},
                    Param{"ZRLE16", {EncZRLE}, 16}, Param{"ZRLE32", {EncZRLE}, 32},
                    Param{"Tight8", {EncTight}, 8}, Param{"Tight16", {EncTight}, 16},
                    // Quality level 6 lets the server send JPEG.
                    Param{"TightJpeg32", {EncTight, -27}, 32}),
    [](const testing::TestParamInfo<Param>& info) { return std::string(info.param.name); });

class X11vncTest : public testing::TestWithParam<Param> {};

TEST_P(X11vncTest, FollowsTheDesktop) {
  if (!Installed("Xvfb") || !Installed("x11vnc") || !Installed("xsetroot")) {
    GTEST_SKIP() << "Xvfb, x11vnc or xsetroot missing";
  }
  const Param& p = GetParam();
  testing_util::TempDir dir;
  Child xvfb;
  ASSERT_TRUE(xvfb.Start(
      {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "320x200x24", "-nolisten", "tcp"},
      true));
  const int port = testing_util::PickFreePort();
  Child x11vnc;
  ASSERT_TRUE(x11vnc.Start(
      {"/usr/bin/x11vnc", "-display", ":" + std::to_string(xvfb.display()), "-rfbport",
       std::to_string(port), "-localhost", "-nopw", "-forever", "-shared", "-noipv6", "-quiet",
       // A killed x11vnc leaves its shared memory behind; without it,
       // repeated runs cannot use up the system's segments.
       "-noshm"},
      false));
  ASSERT_TRUE(testing_util::WaitForPort(port, std::chrono::seconds(20)));

  testdata::FollowOptions o;
  o.bpp = p.bpp;
  o.encodings = WithPseudo(p.encodings);
  o.updates = 150;
  Painter painter(xvfb.display(), dir);
  auto r = testdata::FollowUpdates(testdata::DialTcp(port), o);
  ASSERT_EQ(r.connect_error, "");
  EXPECT_FALSE(r.loop_ended) << "the reading loop lost step";
  EXPECT_EQ(r.updates, o.updates);
  EXPECT_TRUE(r.bytes_match);
  EXPECT_GT(r.rects[p.encodings[0]], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, X11vncTest,
    testing::Values(Param{"Zlib32", {EncZlib}, 32}, Param{"CoRRE8", {EncCoRRE}, 8},
                    Param{"Tight32", {EncTight}, 32}, Param{"ZRLE8", {EncZRLE}, 8}),
    [](const testing::TestParamInfo<Param>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace glimra
