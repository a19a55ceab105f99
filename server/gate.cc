#include "server/gate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/base/syscall.h"
#include "lib/base/unique_fd.h"
#include "lib/log.h"

extern char** environ;

namespace server {
namespace {

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void OpenNull(int target, int flags) {
    posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
  }
  void Dup(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }

  base::Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
    if (rc != 0) return base::Status::FromErrno("exec " + program, rc);
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

base::Status Wait(pid_t pid) {
  int st = 0;
  if (base::RetryEintr([&] { return waitpid(pid, &st, 0); }) < 0) {
    return base::Status::FromErrno("wait", errno);
  }
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return base::Status::Ok();
    return base::Status::Error(fmt::format("exit status {}", WEXITSTATUS(st)));
  }
  if (WIFSIGNALED(st)) {
    return base::Status::Error(fmt::format("signal: {}", strsignal(WTERMSIG(st))));
  }
  return base::Status::Error("wait: unexpected status");
}

base::Result<std::pair<base::UniqueFd, base::UniqueFd>> Pipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return base::Status::FromErrno("pipe", errno);
  return std::make_pair(base::UniqueFd(p[0]), base::UniqueFd(p[1]));
}

// Reads both pipes until both reach end of stream; stdout is kept, stderr
// dropped.
void Drain(int out_fd, int err_fd, std::string& out) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    if (base::RetryEintr([&] { return poll(fds, 2, -1); }) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = base::RetryEintr([&] { return read(fds[i].fd, buf, sizeof buf); });
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else if (i == 0) {
        out.append(buf, static_cast<size_t>(n));
      }
    }
  }
}

}  // namespace

GateResult RunGateCaptured(const std::string& program, const std::vector<std::string>& args) {
  GateResult r;
  auto out = Pipe();
  auto err = Pipe();
  if (!out.ok() || !err.ok()) {
    r.status = out.ok() ? err.status() : out.status();
    return r;
  }
  base::Result<pid_t> pid = [&] {
    SpawnSetup s;
    s.OpenNull(STDIN_FILENO, O_RDONLY);
    s.Dup(out->second.get(), STDOUT_FILENO);
    s.Dup(err->second.get(), STDERR_FILENO);
    return s.Spawn(program, args);
  }();
  // Our write ends must go before reading, or the reads never see the end.
  out->second.Reset();
  err->second.Reset();
  if (!pid.ok()) {
    r.status = pid.status();
    return r;
  }
  Drain(out->first.get(), err->first.get(), r.output);
  // Closed before waiting: should reading have stopped early, a child
  // blocked on a full pipe then gets an error instead of waiting forever.
  out->first.Reset();
  err->first.Reset();
  r.status = Wait(*pid);
  return r;
}

base::Status RunGateJob(const std::string& program, const std::vector<std::string>& args,
                        int stdout_fd) {
  base::Result<pid_t> pid = [&] {
    SpawnSetup s;
    s.OpenNull(STDIN_FILENO, O_RDONLY);
    s.Dup(stdout_fd, STDOUT_FILENO);
    s.OpenNull(STDERR_FILENO, O_WRONLY);
    return s.Spawn(program, args);
  }();
  if (!pid.ok()) return pid.status();
  return Wait(*pid);
}

void SendToPHP(const std::string& gate_cmd, const std::string& base64_message) {
  lib::LogWrite(gate_cmd + " message receive " + base64_message + "\n");
  GateResult r = RunGateCaptured(gate_cmd, {"message", "receive", base64_message});
  lib::LogWrite("PHP вернул:" + r.output);
  if (!r.status.ok()) lib::LogWrite("PHP Error: " + r.status.message() + " " + r.output);
}

}  // namespace server
