// Glimra between scripted peers: a stand-in target that can stop in the
// middle of a framebuffer update, and raw viewers that can vanish in the
// middle of one. The process must end only in the ways it is meant to
// (status 2 with its warning when the target side's loop ends), never by a
// signal, and must go on serving when a viewer leaves between updates.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "glimra/proxy/test_process.h"
#include "lib/testing/test_util.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;
using glimra_test::Child;
using glimra_test::ReadN;
using glimra_test::WriteAll;

constexpr uint16_t kWidth = 512, kHeight = 512;
constexpr size_t kPixels = size_t{kWidth} * kHeight * 4;

std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string U32(uint32_t v) {
  return U16(static_cast<uint16_t>(v >> 16)) + U16(static_cast<uint16_t>(v));
}

// One raw 512x512 rectangle of 32-bit pixels, header included.
std::string Update() {
  std::string u =
      std::string("\0\0", 2) + U16(1) + U16(0) + U16(0) + U16(kWidth) + U16(kHeight) + U32(0);
  u.reserve(u.size() + kPixels);
  for (size_t i = 0; i < kPixels; ++i) u.push_back(static_cast<char>(i * 7));
  return u;
}

// A VNC server without authentication. Every update request is answered
// with Update(): by default whole; with `stop_half` the connection ends
// half-way through it; with `hold_half` the second half waits for Release().
class FakeTarget {
 public:
  enum class Mode { kWhole, kStopHalf, kHoldHalf };
  explicit FakeTarget(Mode mode) : mode_(mode), port_(testing_util::PickFreePort()) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) listen(listener_, 8);
    accepter_ = std::thread([this] {
      for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        sessions_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~FakeTarget() {
    shutdown(listener_, SHUT_RDWR);
    Release();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    accepter_.join();
    for (auto& t : sessions_) t.join();
    close(listener_);
    for (int fd : fds_) close(fd);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }
  int half_sent() const { return half_sent_; }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void Serve(int fd) {
    const std::string init =
        U16(kWidth) + U16(kHeight) +
        std::string("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 16) +
        U32(4) + "fake";
    if (!WriteAll(fd, "RFB 003.008\n") || ReadN(fd, 12).size() != 12 ||
        !WriteAll(fd, std::string("\x01\x01", 2)) || ReadN(fd, 1).size() != 1 ||
        !WriteAll(fd, U32(0)) || ReadN(fd, 1).size() != 1 || !WriteAll(fd, init)) {
      return;
    }
    const std::string update = Update();
    // Client messages, read only as far as needed to find their ends.
    for (;;) {
      std::string type(1, '\0');
      ssize_t got = read(fd, type.data(), 1);
      // The 10-second receive deadline passes on a quiet link; only an
      // ended stream ends the session.
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (got != 1) return;
      size_t rest = 0;
      switch (type[0]) {
        case 0:
          rest = 19;
          break;
        case 2: {
          std::string h = ReadN(fd, 3);
          if (h.size() != 3) return;
          rest = 4 * ((static_cast<uint8_t>(h[1]) << 8) | static_cast<uint8_t>(h[2]));
          break;
        }
        case 3:
          rest = 9;
          break;
        case 4:
          rest = 7;
          break;
        case 5:
          rest = 5;
          break;
        case 6: {
          std::string h = ReadN(fd, 7);
          if (h.size() != 7) return;
          rest = (static_cast<uint8_t>(h[3]) << 24) | (static_cast<uint8_t>(h[4]) << 16) |
                 (static_cast<uint8_t>(h[5]) << 8) | static_cast<uint8_t>(h[6]);
          break;
        }
        default:
          return;
      }
      if (rest > 0 && ReadN(fd, rest).size() != rest) return;
      if (type[0] != 3) continue;
      ++requests_;
      if (mode_ == Mode::kWhole) {
        if (!WriteAll(fd, update)) return;
        continue;
      }
      const size_t half = update.size() / 2;
      if (!WriteAll(fd, update.substr(0, half))) return;
      ++half_sent_;
      if (mode_ == Mode::kStopHalf) {
        shutdown(fd, SHUT_RDWR);
        return;
      }
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_; });
      }
      // Written in pieces, so that the proxy meets the gone viewer while it
      // still has bytes to pass on.
      for (size_t at = half; at < update.size(); at += 65536) {
        if (!WriteAll(fd, update.substr(at, 65536))) return;
      }
    }
  }

  const Mode mode_;
  const int port_;
  int listener_ = -1;
  std::atomic<int> requests_{0}, half_sent_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::list<int> fds_;
  std::list<std::thread> sessions_;
  std::thread accepter_;
};

// A viewer through the whole handshake, or -1.
int Viewer(int port) {
  int fd = glimra_test::DialLoopback(port);
  if (fd < 0) return -1;
  std::string types;
  bool ok = ReadN(fd, 12) == "RFB 003.008\n" && WriteAll(fd, "RFB 003.008\n") &&
            ReadN(fd, 2) == std::string("\x01\x01", 2) && WriteAll(fd, std::string("\x01", 1)) &&
            ReadN(fd, 4) == U32(0) && WriteAll(fd, std::string("\x01", 1));
  // ServerInit: the target's size, the proxy's own name.
  ok = ok && ReadN(fd, 4) == U16(kWidth) + U16(kHeight) && ReadN(fd, 16).size() == 16 &&
       ReadN(fd, 4) == U32(8) && ReadN(fd, 8) == "workDesk";
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

bool RequestUpdate(int fd) {
  return WriteAll(fd, std::string("\x03\x00", 2) + U16(0) + U16(0) + U16(kWidth) + U16(kHeight));
}

class GlimraFaultTest : public testing::Test {
 protected:
  void Start(FakeTarget::Mode mode) {
    // The stand-in target writes to a proxy that may have ended.
    signal(SIGPIPE, SIG_IGN);
    target_ = std::make_unique<FakeTarget>(mode);
    port_ = testing_util::PickFreePort();
    glimra_ = Child::Start({testing_util::BinPath("Glimra"), "-tcpPort", std::to_string(port_),
                            "-target", "127.0.0.1:" + std::to_string(target_->port())},
                           dir_.File("glimra"));
    ASSERT_TRUE(testing_util::WaitForPort(port_)) << glimra_.Out() << glimra_.Err();
  }
  std::string Output() const { return glimra_.Out() + glimra_.Err(); }

  testing_util::TempDir dir_;
  std::unique_ptr<FakeTarget> target_;
  int port_ = 0;
  Child glimra_;  // ends before the target
};

TEST_F(GlimraFaultTest, TargetStoppingMidUpdateEndsGlimraWithStatusTwo) {
  Start(FakeTarget::Mode::kStopHalf);
  int viewer = Viewer(port_);
  ASSERT_GE(viewer, 0) << Output();
  ASSERT_TRUE(RequestUpdate(viewer));
  // What the target sent before it stopped was passed on.
  EXPECT_EQ(ReadN(viewer, 4 + 12 + 1024), Update().substr(0, 4 + 12 + 1024));
  EXPECT_EQ(glimra_.Wait(15s), 2) << Output();
  EXPECT_NE(Output().find("ClientConn.MainLoop: exiting!"), std::string::npos) << Output();
  close(viewer);
}

TEST_F(GlimraFaultTest, ViewerVanishingMidUpdateEndsItsSessionNotTheProcess) {
  Start(FakeTarget::Mode::kHoldHalf);
  int viewer = Viewer(port_);
  ASSERT_GE(viewer, 0) << Output();
  ASSERT_TRUE(RequestUpdate(viewer));
  ASSERT_TRUE(testing_util::WaitUntil([&] { return target_->half_sent() == 1; }));
  EXPECT_EQ(ReadN(viewer, 4096), Update().substr(0, 4096));
  // Gone with unread bytes while the proxy is still passing the update on:
  // the session ends (its target connection with it), the process does not,
  // by a signal or otherwise, and the next viewer is served in full.
  close(viewer);
  target_->Release();
  EXPECT_TRUE(testing_util::WaitUntil([&] {
    return Output().find("ClientConn.MainLoop: exiting!") != std::string::npos;
  })) << Output();
  ASSERT_TRUE(glimra_.Running()) << Output();
  int next = Viewer(port_);
  ASSERT_GE(next, 0) << Output();
  ASSERT_TRUE(RequestUpdate(next));
  EXPECT_TRUE(ReadN(next, Update().size()) == Update());
  close(next);
}

TEST_F(GlimraFaultTest, ViewerLeavingBetweenUpdatesLeavesGlimraServingTheNext) {
  Start(FakeTarget::Mode::kWhole);
  const std::string update = Update();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int viewer = Viewer(port_);
    ASSERT_GE(viewer, 0) << Output();
    ASSERT_TRUE(RequestUpdate(viewer));
    EXPECT_TRUE(ReadN(viewer, update.size()) == update) << "update not passed on whole";
    close(viewer);
    ASSERT_TRUE(glimra_.Running()) << Output();
  }
  EXPECT_EQ(target_->requests(), 3);
}

}  // namespace
}  // namespace reliability
