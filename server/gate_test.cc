#include "server/gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/base64.h"
#include "lib/log.h"
#include "lib/testing/test_util.h"
#include "server/gate_spawn.h"

namespace {

using testing_util::ReadFile;
using testing_util::SourcePath;
using testing_util::TempDir;

const std::string kStamp = R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\] )";

// Every case runs with gates spawned directly and through the helper process.
class GateTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    server::UseGateHelperForTest(GetParam() ? server::GateHelperUse::kAlways
                                            : server::GateHelperUse::kNever);
    if (GetParam()) {
      ASSERT_TRUE(server::StartGateHelper().ok());
      server::GateResult r = server::RunGateCaptured("/bin/sh", {"-c", "echo $PPID"});
      ASSERT_EQ(r.output, std::to_string(server::GateHelperPidForTest()) + "\n");
    }
    gate_ = SourcePath("server/testdata/test_gate.sh");
    calls_ = tmp_.File("calls");
    setenv("VELTO_TEST_GATE_LOG", calls_.c_str(), 1);
    unsetenv("VELTO_TEST_GATE_EXIT");
    console_fd_ = open(tmp_.File("console").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    lib::LogInit(lib::kLogTimeFormat, "", false);
    lib::LogSetConsoleFdForTest(console_fd_);
  }
  void TearDown() override {
    lib::LogSetConsoleFdForTest(1);
    close(console_fd_);
    unsetenv("VELTO_TEST_GATE_LOG");
    unsetenv("VELTO_TEST_GATE_EXIT");
  }
  std::string Log() const { return ReadFile(tmp_.File("console")); }

  TempDir tmp_;
  std::string gate_, calls_;
  int console_fd_ = -1;
};

void ExpectMatch(const std::string& text, const std::string& pattern) {
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << "text: " << text;
}

TEST_P(GateTest, SendToPHPPassesPayloadAndLogsOutput) {
  std::string line = "{\"Address\":\"n1\",\"Message\":{\"x\":\"ё\"}}\n";
  std::string b64 = base::Base64Encode(line);
  server::SendToPHP(gate_, b64);
  EXPECT_EQ(ReadFile(calls_), "args: message receive " + b64 + "\npayload=" + line + "<END>\n");
  std::string esc =
      std::regex_replace(gate_ + " message receive " + b64, std::regex(R"([.+/\\])"), R"(\$&)");
  ExpectMatch(Log(), kStamp + esc + "\n\n" + kStamp + "PHP вернул:gate: message receive " +
                         std::regex_replace(b64, std::regex(R"([+/])"), R"(\$&)") + "\n\n");
}

TEST_P(GateTest, FailuresGiveErrorLine) {
  setenv("VELTO_TEST_GATE_EXIT", "3", 1);
  server::SendToPHP(gate_, "eA==");
  std::string log = Log();
  EXPECT_NE(log.find("] PHP Error: exit status 3 gate: message receive eA==\n"), std::string::npos)
      << log;

  server::SendToPHP("/no/such/gate", "eA==");
  log = Log();
  EXPECT_NE(log.find("] PHP вернул:\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] PHP Error: exec /no/such/gate: No such file or directory \n"),
            std::string::npos)
      << log;

  server::GateResult r = server::RunGateCaptured("/bin/sh", {"-c", "kill -KILL $$"});
  EXPECT_EQ(r.status.message(), "signal: Killed");
}

TEST_P(GateTest, ChattyStderrDoesNotBlockAndIsDropped) {
  server::GateResult r = server::RunGateCaptured(
      "/bin/sh", {"-c",
                  "head -c 2000000 /dev/zero >&2; head -c 300000 /dev/zero | tr '\\0' x; "
                  "head -c 2000000 /dev/zero >&2"});
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.output, std::string(300000, 'x'));
}

TEST_P(GateTest, ChildStartsWithCleanSignalsAndNullStdin) {
  // The server keeps its stop signals blocked in every thread; a gate must
  // not inherit that mask.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  server::GateResult r =
      server::RunGateCaptured("/bin/sh", {"-c", "grep SigBlk /proc/self/status; wc -c"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\n0\n");
  // The helper's own socket never reaches a child: nothing but the three
  // standard streams does (the listing shows ls's directory too). A direct
  // child also gets whatever this test process inherited from its starter.
  if (GetParam()) {
    r = server::RunGateCaptured("/bin/sh", {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"});
    EXPECT_EQ(r.output, "0 1 2 3 ");
  }
}

TEST_P(GateTest, ConcurrentCallsEachGetTheirOwnResult) {
  constexpr int kThreads = 16, kCalls = 20;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kCalls; ++i) {
        // Requests of different sizes, so that one taken in place of another
        // would show.
        std::string pad(static_cast<size_t>((t * 997 + i * 131) % 5000), 'p');
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        server::GateResult r = server::RunGateCaptured(
            "/bin/sh",
            {"-c", "echo \"$1 ${#2}\"; exit $(($3))", "sh", id, pad, std::to_string(i % 3)});
        bool ok = r.output == id + " " + std::to_string(pad.size()) + "\n" &&
                  (i % 3 == 0 ? r.status.ok()
                              : r.status.message() == "exit status " + std::to_string(i % 3));
        if (!ok) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_P(GateTest, ArgumentsLargerThanOneHelperMessageStillArrive) {
  // Two arguments of 120 KiB: too big for one message to the helper, so the
  // call falls back to spawning here.
  std::string big(120 * 1024, 'b');
  server::GateResult r =
      server::RunGateCaptured("/bin/sh", {"-c", "echo ${#1} ${#2}", "sh", big, big + "c"});
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.output, "122880 122881\n");
}

TEST_P(GateTest, JobOutputGoesToGivenFile) {
  std::string path = tmp_.File("job.log");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  base::Status st = server::RunGateJob(gate_, {"host", "vnc", "5901", "T", "7", "10.0.0.5"}, fd);
  EXPECT_TRUE(st.ok()) << st.message();
  st = server::RunGateJob("/bin/sh", {"-c", "wc -c; echo err >&2; exit 4"}, fd);
  EXPECT_EQ(st.message(), "exit status 4");
  close(fd);
  EXPECT_EQ(ReadFile(path), "gate: host vnc 5901 T 7 10.0.0.5\n0\n");
  EXPECT_EQ(ReadFile(calls_), "args: host vnc 5901 T 7 10.0.0.5\n");
  EXPECT_FALSE(server::RunGateJob("/no/such/gate", {}, fd).ok());
}

INSTANTIATE_TEST_SUITE_P(Spawn, GateTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "ViaHelper" : "Direct";
                         });

TEST(GateHelperTest, CallsGoOnWhenTheHelperIsGone) {
  ASSERT_TRUE(server::StartGateHelper().ok());
  server::UseGateHelperForTest(server::GateHelperUse::kAlways);
  pid_t helper = server::GateHelperPidForTest();
  ASSERT_GT(helper, 1);
  // Spawned through the helper, a child's parent is the helper itself.
  server::GateResult r = server::RunGateCaptured("/bin/sh", {"-c", "echo $PPID"});
  EXPECT_EQ(r.output, std::to_string(helper) + "\n");
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(helper) + "/comm"), "VeltoGateHelper\n");

  ASSERT_EQ(kill(helper, SIGKILL), 0);
  ASSERT_EQ(waitpid(helper, nullptr, 0), helper);
  for (int i = 0; i < 2; ++i) {
    r = server::RunGateCaptured("/bin/sh", {"-c", "echo $PPID; exit 2"});
    EXPECT_EQ(r.output, std::to_string(getpid()) + "\n");
    EXPECT_EQ(r.status.message(), "exit status 2");
  }
}

}  // namespace
