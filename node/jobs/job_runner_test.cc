#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "lib/base/base64.h"
#include "lib/log.h"
#include "lib/testing/test_util.h"
#include "node/jobs/stop_signals.h"
#include "node/node.h"
#include "node/testing/recording_sender.h"

namespace node {
namespace {

using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

// Real process start and wait; process names and kills are scripted.
class ScriptedProcs : public ProcessOps {
 public:
  base::Result<PtyChild> StartInPty(const std::string& path,
                                    const std::vector<std::string>& args) override {
    auto child = SystemProcessOps()->StartInPty(path, args);
    if (child.ok()) {
      std::lock_guard<std::mutex> lock(mu);
      started.push_back(child->pid);
    }
    return child;
  }
  base::Status Wait(int pid) override { return SystemProcessOps()->Wait(pid); }
  std::string ProcessName(int pid) override {
    std::lock_guard<std::mutex> lock(mu);
    for (int p : started) {
      if (pid == p + 2 && screen_polls > 0) {
        --screen_polls;
        return "screen";
      }
    }
    auto it = names.find(pid);
    return it == names.end() ? "" : it->second;
  }
  void Kill(int pid) override {
    std::lock_guard<std::mutex> lock(mu);
    killed.push_back(pid);
  }

  std::mutex mu;
  std::vector<int> started;
  int screen_polls = 0;  // answers "screen" for launcher + 2 this many times
  std::map<int, std::string> names;
  std::vector<int> killed;
};

// A launcher that does the job's work itself: prints to its terminal,
// writes the log and the exit code, and exits with the status in EXIT.
constexpr const char* kStubJail = R"(#!/bin/bash
run="$(dirname "$0")/../run"
echo "jail on $(tty) for $1"
echo "log of $1" > "$run/$1.log"
sleep "${SLEEP:-0}"
echo "${CODE:-0}" > "$run/$1.res"
exit "${EXIT:-0}"
)";

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.id = "node-1";
    node_.cfg.VeltoRoot = root_.path();
    node_.jobs().SetProcessOps(procs_);
    node_.link().SetSender(sender_);
    node_.timings.result_pause = std::chrono::milliseconds(1);
    node_.timings.report_period = std::chrono::milliseconds(40);
    node_.timings.cancel_pause = std::chrono::milliseconds(50);
    node_.timings.screen_poll = std::chrono::milliseconds(10);
    std::filesystem::create_directories(root_.File("run"));
    std::filesystem::create_directories(root_.File("bin"));
    WriteFile(root_.File("bin/jail"), kStubJail, 0755);
    lib::LogInit(lib::kLogTimeFormat, root_.File("node.log"), false);
    unsetenv("SLEEP");
    unsetenv("CODE");
    unsetenv("EXIT");
  }
  static std::string JobLine(const std::string& id, const std::string& params = "") {
    nlohmann::json j = {{"Address", "node-1"},
                        {"Message",
                         {{"job",
                           {{"id", id},
                            {"template", "t"},
                            {"commands", "echo %SYSTEM_VELTO_ROOT%"},
                            {"params", params}}}}}};
    return j.dump() + "\n";
  }
  std::vector<nlohmann::json> Messages() {
    std::vector<nlohmann::json> out;
    for (const auto& l : sender_->Lines()) out.push_back(nlohmann::json::parse(l)["Message"]);
    return out;
  }
  std::string Log() { return ReadFile(root_.File("node.log")); }

  TempDir root_;
  Node node_;
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  std::shared_ptr<ScriptedProcs> procs_ = std::make_shared<ScriptedProcs>();
};

TEST_F(JobTest, RunsTheLauncherUnderATerminalAndReportsTheResult) {
  setenv("SLEEP", "0.3", 1);
  setenv("CODE", "3", 1);
  procs_->screen_polls = 3;
  node_.inEventNewJob(*sender_, JobLine("7", "%USER% = admin;;\n"));

  EXPECT_EQ(ReadFile(root_.File("run/7.job")), "USER=\"admin\"\necho " + root_.path());
  struct stat st;
  ASSERT_EQ(stat(root_.File("run/7.job").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());

  auto m = Messages();
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m[0]["Action"], "statusjob");
  EXPECT_EQ(m[0]["job_id"], "7");
  EXPECT_EQ(m[0]["status"], "3");
  EXPECT_EQ(m[0]["params"],
            base::Base64Encode("%SYSTEM_VELTO_LOCAL_MIRROR_STORAGE% = /Velto/mirror;;\n"
                               "%SYSTEM_VELTO_SERVER_ADDRESS% = 127.0.0.1;;\n"
                               "%SYSTEM_VELTO_ROOT% = " +
                               root_.path() +
                               ";;\n"
                               "%SYSTEM_VELTO_CONFIG% = config;;\n"));
  // Running reports while the launcher sleeps, then the final result.
  for (size_t i = 1; i + 2 < m.size(); ++i) {
    EXPECT_EQ(m[i]["Action"], "resultjob");
    EXPECT_EQ(m[i]["status"], "3");
    EXPECT_EQ(m[i]["code"], "0");
  }
  const auto& last = m[m.size() - 2];
  EXPECT_EQ(last["status"], "5");
  EXPECT_EQ(last["code"], "3");
  EXPECT_EQ(last["result"], base::Base64Encode("log of 7\n"));
  EXPECT_EQ(m.back()["Action"], "getjob");
  EXPECT_EQ(procs_->screen_polls, 0) << "waited while launcher + 2 was screen";
  EXPECT_TRUE(node_.jobs().RunningJobs().empty());
}

TEST_F(JobTest, LauncherFailureIsLoggedAndTheResultComesFromTheFiles) {
  setenv("EXIT", "4", 1);
  node_.inEventNewJob(*sender_, JobLine("8"));
  EXPECT_NE(Log().find("error run task 8 exit status 4"), std::string::npos) << Log();
  auto m = Messages();
  ASSERT_GE(m.size(), 3u);
  EXPECT_EQ(m[m.size() - 2]["status"], "4");
}

TEST_F(JobTest, MissingLauncherGivesPtyErrorAndNoResult) {
  std::filesystem::remove(root_.File("bin/jail"));
  node_.inEventNewJob(*sender_, JobLine("9"));
  EXPECT_NE(Log().find("PTY ERROR! "), std::string::npos);
  auto m = Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["Action"], "statusjob");
  EXPECT_TRUE(node_.jobs().RunningJobs().empty());
}

TEST_F(JobTest, UnwritableScriptDropsTheJobSilently) {
  std::filesystem::remove(root_.File("run"));
  node_.inEventNewJob(*sender_, JobLine("10"));
  EXPECT_TRUE(sender_->Lines().empty());
}

TEST_F(JobTest, UnsafeIdentifiersTouchNothing) {
  for (std::string id :
       {std::string("../escape"), std::string(".."), std::string(""), std::string("a\\b")}) {
    node_.inEventNewJob(*sender_, JobLine(id));
    node_.inEventCancelJob(*sender_, id);
  }
  EXPECT_TRUE(sender_->Lines().empty());
  EXPECT_FALSE(std::filesystem::exists(root_.File("escape.job")));
  EXPECT_FALSE(std::filesystem::exists(root_.File("escape.canceled")));
  EXPECT_TRUE(std::filesystem::is_empty(root_.File("run")));
}

TEST_F(JobTest, CancelKillsOnlyTheLauncherAndItsMultiplexer) {
  node_.jobs().Track("c1", 4000);
  node_.jobs().Track("c2", 5000);
  procs_->names = {{4000, "jail"}, {4002, "screen"}, {5000, "bash"}, {5002, "sshd"}};
  WriteFile(root_.File("run/c1.log"), "so far");
  node_.inEventCancelJob(*sender_, "c1");
  node_.inEventCancelJob(*sender_, "c2");
  node_.inEventCancelJob(*sender_, "unknown");
  EXPECT_EQ(procs_->killed, (std::vector<int>{4000, 4002}));
  std::string log = Log();
  for (const char* line :
       {"KILL PROC: 4000\n", "KILL PROC: 4002\n", "KILL PROC: 5000\n", "KILL PROC: 5002\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  auto m = Messages();
  ASSERT_EQ(m.size(), 3u);
  for (const auto& msg : m) {
    EXPECT_EQ(msg["status"], "6");
    EXPECT_EQ(msg["code"], "1");
  }
  EXPECT_EQ(m[0]["result"], base::Base64Encode("so far"));
  EXPECT_EQ(m[2]["result"], "");
  for (const char* id : {"c1", "c2", "unknown"}) {
    EXPECT_TRUE(std::filesystem::exists(root_.File(std::string("run/") + id + ".canceled")));
  }
  EXPECT_EQ(node_.jobs().RunningJobs().size(), 2u) << "cancel keeps the table entry";
}

// Lines sent by a child process, kept in a file the parent can read.
class FileSender : public LineSender {
 public:
  explicit FileSender(std::string path) : path_(std::move(path)) {}
  base::Status Send(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all = ReadFile(path_) + std::string(line) + "\n";
    WriteFile(path_, all);
    return base::Status::Ok();
  }

 private:
  std::mutex mu_;
  std::string path_;
};

TEST_F(JobTest, StopSignalResendsUncancelledJobsAndExits) {
#ifdef VELTO_SANITIZED_THREAD
  GTEST_SKIP() << "the thread sanitizer cannot start threads after a multi-threaded fork";
#endif
  // Forked, not re-run: the child must share this test's directories.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string sent = root_.File("sent");
  EXPECT_EXIT(
      {
        auto file_sender = std::make_shared<FileSender>(sent);
        node_.link().SetSender(file_sender);
        node_.inEventNewJob(*file_sender, JobLine("s1"));
        node_.inEventNewJob(*file_sender, JobLine("s2"));
        WriteFile(root_.File("run/s2.canceled"), "");
        WriteFile(root_.File("run/old.canceled"), "");
        WriteFile(sent, "");
        raise(SIGTERM);
        for (;;) pause();
      },
      ::testing::ExitedWithCode(0), "");
  std::string lines = ReadFile(sent);
  EXPECT_NE(lines.find(R"("job_id":"s1","status":"4")"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(R"("job_id":"s2")"), std::string::npos) << lines;
  EXPECT_FALSE(std::filesystem::exists(root_.File("run/s2.canceled")));
  EXPECT_FALSE(std::filesystem::exists(root_.File("run/old.canceled")));
  EXPECT_NE(Log().find("Остановка сервиса VeltoNode"), std::string::npos);
}

}  // namespace
}  // namespace node
