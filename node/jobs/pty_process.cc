#include "node/jobs/pty_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "lib/base/file_util.h"
#include "lib/base/syscall.h"

namespace node {
namespace {

// Child side after fork: only async-signal-safe calls until exec.
[[noreturn]] void ExecInTerminal(const char* slave_name, char* const argv[], int err_fd) {
  int err = 0;
  if (setsid() < 0) {
    err = errno;
  } else {
    // Opening the slave as a session leader without a terminal makes it the
    // controlling terminal; TIOCSCTTY states it explicitly.
    int slave = open(slave_name, O_RDWR);
    if (slave < 0) {
      err = errno;
    } else {
      ioctl(slave, TIOCSCTTY, 0);
      if (dup2(slave, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0) err = errno;
      if (slave > 2) close(slave);
      if (err == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        // An ignored signal stays ignored across exec; the job gets defaults.
        for (int sig : {SIGTERM, SIGQUIT, SIGPIPE, SIGINT, SIGHUP}) sigaction(sig, &dfl, nullptr);
        execv(argv[0], argv);
        err = errno;
      }
    }
  }
  ssize_t ignored = write(err_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

class System : public ProcessOps {
 public:
  base::Result<PtyChild> StartInPty(const std::string& path,
                                    const std::vector<std::string>& args) override {
    base::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return base::Status::FromErrno("open pty", errno);
    if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
      return base::Status::FromErrno("open pty", errno);
    }
    char slave_name[128];
    if (int e = ptsname_r(master.get(), slave_name, sizeof slave_name); e != 0) {
      return base::Status::FromErrno("open pty", e);
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return base::Status::FromErrno("pipe", errno);
    base::UniqueFd err_r(p[0]), err_w(p[1]);

    std::vector<std::string> argv_text;
    argv_text.push_back(path);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) return base::Status::FromErrno("fork/exec " + path, errno);
    if (pid == 0) ExecInTerminal(slave_name, argv.data(), err_w.get());
    err_w.Reset();
    int child_err = 0;
    ssize_t n = base::RetryEintr([&] { return read(err_r.get(), &child_err, sizeof child_err); });
    if (n == static_cast<ssize_t>(sizeof child_err)) {
      base::RetryEintr([&] { return waitpid(pid, nullptr, 0); });
      return base::Status::FromErrno("fork/exec " + path, child_err);
    }
    return PtyChild{pid, std::move(master)};
  }

  base::Status Wait(int pid) override {
    int status = 0;
    if (base::RetryEintr([&] { return waitpid(pid, &status, 0); }) < 0) {
      return base::Status::FromErrno("wait", errno);
    }
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return base::Status::Ok();
      return base::Status::Error(fmt::format("exit status {}", WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
      const char* name = sigdescr_np(WTERMSIG(status));
      std::string text = name ? name : fmt::format("{}", WTERMSIG(status));
      for (auto& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      return base::Status::Error("signal: " + text);
    }
    return base::Status::Error(fmt::format("wait status {}", status));
  }

  std::string ProcessName(int pid) override {
    if (pid <= 0) return "";
    auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
    if (!stat.ok()) return "";
    const std::string& text = stat.value();
    // "pid (comm) S ...": comm may itself hold blanks and parentheses.
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return "";
    if (close + 2 < text.size() && text[close + 2] == 'Z') return "";
    return text.substr(open + 1, close - open - 1);
  }

  void Kill(int pid) override {
    if (pid > 0) kill(pid, SIGKILL);
  }
};

}  // namespace

std::shared_ptr<ProcessOps> SystemProcessOps() {
  static std::shared_ptr<ProcessOps> ops = std::make_shared<System>();
  return ops;
}

void CopyTerminalOutput(int master_fd, int out_fd) {
  char buf[4096];
  for (;;) {
    auto n = base::ReadSome(master_fd, buf, sizeof buf);
    // EIO is how the master reports that no slave side is open any more.
    if (!n.ok() || *n == 0) return;
    // The copy is for the operator; reading on is what keeps the job from
    // blocking on a full terminal, so a failed write is not a reason to stop.
    base::WriteAll(out_fd, std::string_view(buf, *n)).IgnoreError();
  }
}

}  // namespace node
