// Test-only: starting a program as a child process with its standard
// output and error in files, waiting for it with a deadline, and plain
// blocking socket reads and writes with a 10-second receive deadline.
//
// A Child is owned by one test thread; its destructor kills the process if
// it is still running.
#ifndef VELTO_GLIMRA_PROXY_TEST_PROCESS_H_
#define VELTO_GLIMRA_PROXY_TEST_PROCESS_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/test_util.h"

extern char** environ;

namespace glimra_test {

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    out_path_ = o.out_path_;
    err_path_ = o.err_path_;
    return *this;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Runs `argv` (argv[0] is the program path) with stdout and stderr going
  // to `out_base`.out and `out_base`.err, in `cwd` when given, and `fd3`
  // (when not -1) as its descriptor 3.
  static Child Start(const std::vector<std::string>& argv, const std::string& out_base,
                     const std::string& cwd = "", int fd3 = -1) {
    Child c;
    c.out_path_ = out_base + ".out";
    c.err_path_ = out_base + ".err";
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, c.out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, c.err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    if (posix_spawnp(&c.pid_, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    return c;
  }

  // The exit status; -1 when killed by a signal or after `timeout`.
  int Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    killed_by_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The signal that ended the process, after Wait; 0 if none did.
  int KilledBy() const { return killed_by_; }
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Whether the running process holds `path` open.
  bool HoldsOpen(const std::string& path) const {
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      if (std::filesystem::read_symlink(e.path(), ec) == path) return true;
    }
    return false;
  }
  std::string Out() const { return testing_util::ReadFile(out_path_); }
  std::string Err() const { return testing_util::ReadFile(err_path_); }

 private:
  pid_t pid_ = -1;
  int killed_by_ = 0;
  std::string out_path_, err_path_;
};

// Runs a program to its end; its exit status, or -1.
inline int Run(const std::vector<std::string>& argv, const std::string& out_base,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return Child::Start(argv, out_base).Wait(timeout);
}

inline void SetReadDeadline(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A TCP connection to 127.0.0.1:port, or -1.
inline int DialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  SetReadDeadline(fd);
  return fd;
}

// Up to `n` bytes: fewer only when the stream ends or the deadline passes.
inline std::string ReadN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// To a socket. A peer that has gone fails the write (and so the test's
// check) instead of killing the test process with SIGPIPE.
inline bool WriteAll(int fd, const std::string& s) {
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

}  // namespace glimra_test

#endif  // VELTO_GLIMRA_PROXY_TEST_PROCESS_H_
