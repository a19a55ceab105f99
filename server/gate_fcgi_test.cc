#include "server/gate_fcgi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/base64.h"
#include "lib/log.h"
#include "lib/testing/php_fpm.h"
#include "lib/testing/test_util.h"
#include "server/channels/node_channel.h"
#include "server/gate.h"

namespace {

using testing_util::ReadFile;
using testing_util::SourcePath;
using testing_util::TempDir;

TEST(FcgiGateAddressTest, Forms) {
  struct Case {
    const char* cmd;
    std::vector<std::string> where;  // endpoint and script of each target; empty: an error
  } cases[] = {
      {"fcgi://127.0.0.1:9000/www/app/gate.php", {"127.0.0.1:9000", "/www/app/gate.php"}},
      {"fcgi://[::1]:9000/g.php", {"[::1]:9000", "/g.php"}},
      {"fcgi+unix:/run/php/php-fpm.sock/www/app/gate.php",
       {"unix:/run/php/php-fpm.sock", "/www/app/gate.php"}},
      {"fcgi+unix:/run/a.socket.d/x.sock/g.php", {"unix:/run/a.socket.d/x.sock", "/g.php"}},
      {"  fcgi://a:1/x.php\tfcgi+unix:/b.sock/y.php ", {"a:1", "/x.php", "unix:/b.sock", "/y.php"}},
      {"fcgi://host/x.php", {}},
      {"fcgi://::1:9000/x.php", {}},
      {"fcgi://h:0/x.php", {}},
      {"fcgi://h:99999/x.php", {}},
      {"fcgi://h:9000", {}},
      {"fcgi://h:9000/", {}},
      {"fcgi+unix:/run/php/socket/x.php", {}},
      {"fcgi://h:1/x.php /usr/bin/gate", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_TRUE(server::IsFcgiGate(c.cmd));
    auto t = server::ParseFcgiGate(c.cmd);
    ASSERT_EQ(t.ok(), !c.where.empty()) << (t.ok() ? "" : t.status().message());
    if (!t.ok()) continue;
    std::vector<std::string> got;
    for (const auto& one : *t) {
      got.push_back(one.endpoint.ToString());
      got.push_back(one.script);
    }
    EXPECT_EQ(got, c.where);
  }
  EXPECT_FALSE(server::IsFcgiGate("/www/veltos/app/cli.php"));
  EXPECT_FALSE(server::IsFcgiGate("fcgi.php"));
}

// Each case talks to a private pool running server/testdata/test_gate.php.
class FcgiGateTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testing_util::PhpFpm::Available()) GTEST_SKIP() << "no php-fpm";
    calls_ = tmp_.File("calls");
    setenv("VELTO_TEST_GATE_LOG", calls_.c_str(), 1);
    setenv("VELTO_DEMO_DIR", tmp_.path().c_str(), 1);  // for the sample gate
    ASSERT_TRUE(fpm_.Start()) << fpm_.Log();
    script_ = SourcePath("server/testdata/test_gate.php");
    gate_ = "fcgi+unix:" + fpm_.socket_path() + script_;
    console_fd_ = open(tmp_.File("console").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    lib::LogInit(lib::kLogTimeFormat, "", false);
    lib::LogSetConsoleFdForTest(console_fd_);
  }
  void TearDown() override {
    lib::LogSetConsoleFdForTest(1);
    if (console_fd_ >= 0) close(console_fd_);
    unsetenv("VELTO_TEST_GATE_LOG");
    unsetenv("VELTO_DEMO_DIR");
  }
  std::string Log() const { return ReadFile(tmp_.File("console")); }

  TempDir tmp_;
  testing_util::PhpFpm fpm_{4};
  std::string calls_, script_, gate_;
  int console_fd_ = -1;
};

TEST_F(FcgiGateTest, NodeLinesAndJobsReachTheScriptWithTheirArguments) {
  std::string line = "{\"Address\":\"n1\",\"Message\":{\"Action\":\"register\",\"x\":\"ё\"}}\n";
  std::string b64 = base::Base64Encode(line);
  server::SendToPHP(gate_, b64);
  std::string notice = server::DisconnectNotice("n1");
  server::SendToPHP(gate_, base::Base64Encode(notice));
  EXPECT_EQ(ReadFile(calls_), "args: message receive " + b64 + "\npayload=" + line +
                                  "<END>\nargs: message receive " + base::Base64Encode(notice) +
                                  "\npayload=" + notice + "<END>\n");
  // The same log lines as a program gate's, without the headers.
  std::string log = Log();
  EXPECT_NE(log.find("] " + gate_ + " message receive " + b64 + "\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] PHP вернул:gate: message receive " + b64 + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("PHP Error"), std::string::npos) << log;

  std::string path = tmp_.File("job.log");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  base::Status st = server::RunGateJob(gate_, {"host", "vnc", "5901", "T", "7", ""}, fd);
  close(fd);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(ReadFile(path), "gate: host vnc 5901 T 7 \n");
}

TEST_F(FcgiGateTest, FailedCallsGiveTheErrorLine) {
  const std::string pool = "unix:" + fpm_.socket_path();
  struct Case {
    std::vector<std::string> args;
    std::string gate;   // empty: the pool's
    std::string error;  // start of the failure; empty: success
    std::string also;   // further text in the failure
  } cases[] = {
      {{"fatal"}, "", pool + ": Status: 500", "no_such_function"},
      {{"status", "503"}, "", pool + ": Status: 503", "noise on stderr"},
      {{"status", "302"}, "", "", ""},
      // A script the pool does not find or refuses never ran.
      {{"x"},
       "fcgi+unix:" + fpm_.socket_path() + "/no/such/script.php",
       pool + ": Status: 404",
       ""},
      {{"x"}, "fcgi+unix:" + fpm_.socket_path() + "/etc/hostname", pool + ": Status: 403", ""},
      {{"x"},
       "fcgi+unix:" + tmp_.File("none.sock") + script_,
       "unix:" + tmp_.File("none.sock") + ": fastcgi: connect",
       ""},
      {{"x"}, "fcgi://h:1", "gate address fcgi://h:1: no script path", ""},
  };
  for (const Case& c : cases) {
    const std::string gate = c.gate.empty() ? gate_ : c.gate;
    SCOPED_TRACE(gate + " " + c.args[0]);
    int fd = open(tmp_.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    base::Status st = server::RunGateJob(gate, c.args, fd);
    close(fd);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
      continue;
    }
    EXPECT_EQ(st.message().substr(0, c.error.size()), c.error) << st.message();
    EXPECT_NE(st.message().find(c.also), std::string::npos) << st.message();
  }
  // A node line to a pool that is away: the line with the reason.
  server::SendToPHP("fcgi+unix:" + tmp_.File("none.sock") + script_, "eA==");
  EXPECT_NE(Log().find("] PHP Error: unix:" + tmp_.File("none.sock") + ": fastcgi: connect: "),
            std::string::npos)
      << Log();
}

// The sample web application's two entries hand their arguments to one
// handler: the same call gives the same record, output and failure.
TEST_F(FcgiGateTest, SampleGateEntriesShareTheHandler) {
  const std::string cli = SourcePath("examples/gate/cli.php");
  const std::string fcgi = "fcgi+unix:" + fpm_.socket_path() + SourcePath("examples/gate/fcgi.php");
  for (const std::string& gate : {cli, fcgi}) {
    SCOPED_TRACE(gate);
    std::string out = tmp_.File("out");
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    base::Status st = server::RunGateJob(gate, {"velto", "check", "12", "a b"}, fd);
    EXPECT_TRUE(st.ok()) << st.message();
    // Not base64: the handler records the call and fails it.
    base::Status bad = server::RunGateJob(gate, {"message", "receive", "!!"}, fd);
    close(fd);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(ReadFile(out), "gate job velto check 12 a b done\n");
  }
  const std::string record =
      "{\"argv\":[\"velto\",\"check\",\"12\",\"a "
      "b\"]}\n{\"argv\":[\"message\",\"receive\",\"!!\"]}\n";
  EXPECT_EQ(ReadFile(tmp_.File("calls.log")), record + record);
}

TEST_F(FcgiGateTest, PoolStoppedAndStartedUnderLoad) {
  server::FcgiGatePool pool(*server::ParseFcgiGate(gate_), 3);
  enum Phase { kUp, kAway, kBack };
  std::atomic<int> phase{kUp};
  std::atomic<int> failed_away{0}, ok_back{0}, failed_back{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      while (!done) {
        const int before = phase;
        auto r = pool.Call({"slow", "5"}, 1 << 20);
        const int after = phase;
        if (before == kAway && after == kAway && !r.status.ok()) ++failed_away;
        // Calls that began once the pool was back and saw one success.
        if (before == kBack) {
          if (r.status.ok()) {
            ++ok_back;
          } else if (ok_back > 0) {
            ++failed_back;
          }
        }
      }
    });
  }
  ASSERT_TRUE(testing_util::WaitUntil([&] { return testing_util::ReadFile(calls_).size() > 200; }));
  fpm_.Stop();
  phase = kAway;
  EXPECT_TRUE(testing_util::WaitUntil([&] { return failed_away > 20; }));
  ASSERT_TRUE(fpm_.Start()) << fpm_.Log();
  phase = kBack;
  EXPECT_TRUE(testing_util::WaitUntil([&] { return ok_back > 100; }));
  done = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed_back.load(), 0);
}

TEST_F(FcgiGateTest, SeveralPoolsAreUsedInTurn) {
  setenv("VELTO_TEST_POOL", "b", 1);
  testing_util::PhpFpm other(2);
  ASSERT_TRUE(other.Start()) << other.Log();
  unsetenv("VELTO_TEST_POOL");
  const std::string both = gate_ + " fcgi+unix:" + other.socket_path() + script_;
  server::FcgiGatePool pool(*server::ParseFcgiGate(both), 2);
  std::string seen;
  for (int i = 0; i < 4; ++i) seen += pool.Call({"pool"}, 1024).body;
  EXPECT_EQ(seen, "\nb\n\nb\n");
  // One pool away: every call still goes through, to the other.
  other.Stop();
  for (int i = 0; i < 4; ++i) {
    auto r = pool.Call({"pool"}, 1024);
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(r.body, "\n");
  }
}

}  // namespace
