// The sample job launcher (examples/bin/jail) as the node runs it: it
// returns only once the job's screen session is up, so every job started
// ends with its .res, and it fails with a message when the session never
// comes. Screen keeps its sessions in a directory of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/testing/test_util.h"

extern char** environ;

namespace {

using testing_util::ReadFile;
using testing_util::SourcePath;
using testing_util::WriteFile;

#ifdef VELTO_SANITIZED
constexpr int kJobs = 100;  // sanitizer builds run beside slower tests
#else
constexpr int kJobs = 500;
#endif

class LauncherTest : public testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/screen", X_OK) != 0) GTEST_SKIP() << "no screen";
    for (const char* d : {"bin", "run", "screens", "fake"})
      std::filesystem::create_directories(tmp_.File(d));
    chmod(tmp_.File("screens").c_str(), 0700);
    for (const char* prog : {"jail", "job.run"}) {
      std::filesystem::copy_file(SourcePath(std::string("examples/bin/") + prog),
                                 tmp_.File(std::string("bin/") + prog));
    }
  }
  // Starts bin/jail ID with `env` added to this process's environment.
  pid_t Start(const std::string& id, const std::vector<std::string>& env) {
    std::vector<std::string> vars = env;
    vars.push_back("SCREENDIR=" + tmp_.File("screens"));
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v(*e);
      bool replaced = false;
      for (const auto& mine : env)
        replaced |= v.substr(0, v.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
      if (!replaced) vars.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string jail = tmp_.File("bin/jail");
    std::string err = tmp_.File("run/" + id + ".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {jail.data(), const_cast<char*>(id.c_str()), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, jail.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }
  static int ExitStatus(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
  }

  testing_util::TempDir tmp_;
};

TEST_F(LauncherTest, EveryJobOfAConcurrentStartGetsItsResult) {
  std::vector<pid_t> jails;
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = "j" + std::to_string(i);
    WriteFile(tmp_.File("run/" + id + ".job"), "echo " + id + "\n");
    jails.push_back(Start(id, {}));
    ASSERT_GT(jails.back(), 0);
  }
  int failed = 0;
  for (pid_t p : jails) failed += ExitStatus(p) != 0;
  EXPECT_EQ(failed, 0);
  int missing = 0;
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = "j" + std::to_string(i);
    // The launcher may return while the job still runs; its .res follows.
    if (!testing_util::WaitUntil([&] { return ReadFile(tmp_.File("run/" + id + ".res")) == "0\n"; },
                                 std::chrono::seconds(30))) {
      ++missing;
      continue;
    }
    EXPECT_EQ(ReadFile(tmp_.File("run/" + id + ".log")), id + "\n");
  }
  EXPECT_EQ(missing, 0);
}

// Screens that come up late or never, standing in front of the real one.
TEST_F(LauncherTest, ReturnsOnlyOnceTheSessionIsUpAndFailsWhenItNeverIs) {
  struct Case {
    const char* name;
    const char* screen;  // the stand-in's script
    const char* wait;    // JAIL_SESSION_WAIT
    int exit;
    const char* err;
  } cases[] = {
      {"late",
       "#!/bin/sh\n[ \"$1\" = -dmS ] || exec /usr/bin/screen \"$@\"\n"
       "(sleep 0.5; exec /usr/bin/screen \"$@\") &\nexit 0\n",
       "10", 0, ""},
      {"never", "#!/bin/sh\nexit 0\n", "1", 3, "jail: screen session jobnever did not start\n"},
  };
  const char* path = std::getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(tmp_.File("fake/screen"), c.screen, 0755);
    WriteFile(tmp_.File(std::string("run/") + c.name + ".job"), "sleep 1\n");
    pid_t p = Start(c.name, {"PATH=" + tmp_.File("fake") + ":" + (path ? path : "/usr/bin:/bin"),
                             std::string("JAIL_SESSION_WAIT=") + c.wait});
    ASSERT_GT(p, 0);
    EXPECT_EQ(ExitStatus(p), c.exit);
    EXPECT_EQ(ReadFile(tmp_.File(std::string("run/") + c.name + ".err")), c.err);
    if (c.exit == 0) {
      // What the node relies on once the launcher has returned: the job's
      // session is up, or the job is over. (This session is never process
      // $$+2, so the launcher stays until it ends.)
      const std::string ls = "SCREENDIR=" + tmp_.File("screens") + " /usr/bin/screen -ls job" +
                             c.name + " | grep -q '[0-9]\\.job" + c.name + "\\s'";
      EXPECT_TRUE(ReadFile(tmp_.File(std::string("run/") + c.name + ".res")) == "0\n" ||
                  std::system(ls.c_str()) == 0);
    }
  }
}

}  // namespace
