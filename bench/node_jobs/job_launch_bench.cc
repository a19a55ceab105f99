// Launches per second of a short program the way the node starts a job's
// launcher (new session, new pseudo-terminal as its standard streams and
// controlling terminal, its output copied until the terminal closes, then
// the wait), side by side with the floor: posix_spawn + waitpid of the same
// program with its output to /dev/null. Rounds alternate so that the
// machine's load weighs on both alike.
//
//   job_launch_bench PROGRAM [ARG] [--calls N] [--rounds R]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "node/jobs/pty_process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool SpawnAndWait(const std::vector<std::string>& argv_text) {
  std::vector<char*> argv;
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st;
  return waitpid(pid, &st, 0) == pid;
}

bool PtyLaunch(node::ProcessOps& ops, int null_fd, const std::vector<std::string>& argv_text) {
  std::vector<std::string> args(argv_text.begin() + 1, argv_text.end());
  auto child = ops.StartInPty(argv_text[0], args);
  if (!child.ok()) return false;
  node::CopyTerminalOutput(child->master.get(), null_fd);
  child->master.Reset();
  ops.Wait(child->pid).IgnoreError();  // only the launch is timed
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> prog;
  int calls = 1000, rounds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
      calls = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      prog.push_back(argv[i]);
    }
  }
  if (prog.empty()) {
    std::fprintf(stderr, "usage: job_launch_bench PROGRAM [ARG] [--calls N] [--rounds R]\n");
    return 2;
  }
  auto ops = node::SystemProcessOps();
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  double bare = 0, pty = 0;
  const int per_round = calls / rounds > 0 ? calls / rounds : 1;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < per_round; ++i) {
      if (!SpawnAndWait(prog)) return 1;
    }
    auto t1 = Clock::now();
    for (int i = 0; i < per_round; ++i) {
      if (!PtyLaunch(*ops, null_fd, prog)) return 1;
    }
    auto t2 = Clock::now();
    bare += std::chrono::duration<double>(t1 - t0).count();
    pty += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(per_round) * rounds;
  std::string shown;
  for (const auto& p : prog) shown += (shown.empty() ? "" : " ") + p;
  std::printf("| %s | %.0f | %.0f | %.0f | %.2f |\n", shown.c_str(), n, n / bare, n / pty,
              (n / pty) / (n / bare));
  return 0;
}
