#include "server/gate_spawn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "lib/base/mutex.h"
#include "lib/base/syscall.h"

extern char** environ;

namespace server {
namespace {

// Reply from the helper: the child's wait status, or the errno of a failed
// spawn.
struct Reply {
  int32_t spawn_errno;
  int32_t wait_status;
};

constexpr int kFdsPerRequest = 4;  // stdin, stdout, stderr, reply socket

std::atomic<int> helper_fd{-1};  // server's end of the helper's socket
std::atomic<GateHelperUse> helper_use{GateHelperUse::kAuto};
// Descriptors are allocated lowest first, so a fresh descriptor numbered at
// least this means the table holds about as many; from there on a spawn
// through the helper is cheaper than one from here.
constexpr int kHelperFromDescriptor = 512;
std::atomic<bool> helper_gone{false};
std::atomic<pid_t> helper_pid{-1};

// posix_spawn attributes and file actions for one child, released on every
// path.
class SpawnSetup {
 public:
  SpawnSetup(int in, int out, int err) {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_adddup2(&actions_, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, err, STDERR_FILENO);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 and sets *pid, or the errno of the failure.
  int Spawn(const char* program, char* const* argv, char* const* envp, pid_t* pid) {
    return posix_spawn(pid, program, &actions_, &attr_, argv, envp);
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

base::Status StatusFromWait(int st) {
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return base::Status::Ok();
    return base::Status::Error(fmt::format("exit status {}", WEXITSTATUS(st)));
  }
  if (WIFSIGNALED(st)) {
    return base::Status::Error(fmt::format("signal: {}", strsignal(WTERMSIG(st))));
  }
  return base::Status::Error("wait: unexpected status");
}

base::Status SpawnError(const std::string& program, int err) {
  return base::Status::FromErrno("exec " + program, err);
}

// The server's environment as a child gets it: `env` entries "NAME=value"
// replace the server's own of that name, a bare "NAME" removes it.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env) {
  auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(env.begin(), env.end(),
                                [&](const std::string& x) { return name_of(x) == name_of(entry); });
    if (!replaced) out.emplace_back(entry);
  }
  for (const std::string& x : env) {
    if (x.find('=') != std::string::npos) out.push_back(x);
  }
  return out;
}

// Request: the argument count, the program, its arguments and then the
// child's environment, each as a NUL-ended string, so a child started by
// the helper sees the server's environment as it is now.
std::string Encode(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
  std::string msg = std::to_string(args.size() + 1);
  msg.push_back('\0');
  msg += program;
  msg.push_back('\0');
  for (const std::string& a : args) {
    msg += a;
    msg.push_back('\0');
  }
  for (const std::string& e : ChildEnvironment(env)) {
    msg += e;
    msg.push_back('\0');
  }
  return msg;
}

struct Decoded {
  std::vector<char*> argv;  // null-terminated
  std::vector<char*> envp;  // null-terminated
};

bool Decode(std::string& msg, Decoded& out) {
  std::vector<char*> all;
  size_t start = 0;
  for (size_t i = 0; i < msg.size(); ++i) {
    if (msg[i] == '\0') {
      all.push_back(&msg[start]);
      start = i + 1;
    }
  }
  if (all.empty()) return false;
  size_t argc = std::strtoul(all[0], nullptr, 10);
  if (argc == 0 || argc > all.size() - 1) return false;
  out.argv.assign(all.begin() + 1, all.begin() + 1 + static_cast<ptrdiff_t>(argc));
  out.argv.push_back(nullptr);
  out.envp.assign(all.begin() + 1 + static_cast<ptrdiff_t>(argc), all.end());
  out.envp.push_back(nullptr);
  return true;
}

// One message of `msg`'s bytes with room for descriptors in `control`.
msghdr MessageHeader(std::string& msg, iovec& iov, char* control, size_t control_len) {
  iov = iovec{msg.data(), msg.size()};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = control_len;
  return mh;
}

void SendReply(int fd, Reply r) {
  (void)base::RetryEintr([&] { return send(fd, &r, sizeof r, MSG_NOSIGNAL); });
  close(fd);
}

// The helper's children: reply sockets of those still running, and wait
// statuses of those that ended before their spawner registered them. A
// failed spawn can leave such a status with no one to claim it (the child
// that could not exec is reaped here or by posix_spawn itself), so
// unclaimed ones are dropped after a while.
struct Children {
  struct Finished {
    int status;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr std::chrono::seconds kUnclaimedFor{10};

  base::Mutex receive_mu;  // one spawner at a time takes a request
  base::Mutex mu;
  std::map<pid_t, int> waiting GUARDED_BY(mu);
  std::map<pid_t, Finished> finished GUARDED_BY(mu);
};

// Receives one request; false when the server has gone.
bool ServeRequest(int ctl, Children& children) {
  std::string msg;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kFdsPerRequest)];
  iovec iov;
  msghdr mh;
  ssize_t n;
  {
    // Sizing by a peek holds only while no other spawner takes the message
    // in between.
    base::MutexLock lock(&children.receive_mu);
    ssize_t size = base::RetryEintr([&] { return recv(ctl, nullptr, 0, MSG_PEEK | MSG_TRUNC); });
    if (size <= 0) return false;
    msg.assign(static_cast<size_t>(size), '\0');
    mh = MessageHeader(msg, iov, control, sizeof control);
    n = base::RetryEintr([&] { return recvmsg(ctl, &mh, MSG_CMSG_CLOEXEC); });
  }
  if (n <= 0) return false;
  int fds[kFdsPerRequest];
  int nfds = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (nfds < kFdsPerRequest) {
        fds[nfds++] = fd;
      } else {
        close(fd);
      }
    }
  }
  if (nfds != kFdsPerRequest || (mh.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0 || msg.empty()) {
    for (int i = 0; i < nfds; ++i) close(fds[i]);
    return true;
  }
  msg.resize(static_cast<size_t>(n));
  Decoded d;
  pid_t pid = -1;
  int rc =
      Decode(msg, d)
          ? SpawnSetup(fds[0], fds[1], fds[2]).Spawn(d.argv[0], d.argv.data(), d.envp.data(), &pid)
          : EINVAL;
  for (int i = 0; i < 3; ++i) close(fds[i]);
  if (rc != 0) {
    SendReply(fds[3], Reply{rc, 0});
    return true;
  }
  Reply reply{0, 0};
  {
    base::MutexLock lock(&children.mu);
    auto done = children.finished.find(pid);
    if (done != children.finished.end()) {
      reply.wait_status = done->second.status;
      children.finished.erase(done);
    } else {
      pid_t w = waitpid(pid, &reply.wait_status, WNOHANG);
      if (w == 0) {
        children.waiting[pid] = fds[3];
        return true;
      }
      // Reaped here, or (w < 0) reaped and its status dropped already.
      if (w < 0) reply.spawn_errno = ECHILD;
    }
  }
  SendReply(fds[3], reply);
  return true;
}

void ReapChildren(Children& children) {
  std::vector<std::pair<int, int>> replies;  // socket, wait status
  {
    // Reaping and registering happen under one lock, so a spawner that
    // finds neither a status nor a waitable child knows it is lost.
    base::MutexLock lock(&children.mu);
    int st = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
      auto it = children.waiting.find(pid);
      if (it == children.waiting.end()) {
        children.finished[pid] = {st, std::chrono::steady_clock::now()};
      } else {
        replies.emplace_back(it->second, st);
        children.waiting.erase(it);
      }
    }
    auto now = std::chrono::steady_clock::now();
    std::erase_if(children.finished,
                  [&](const auto& f) { return now - f.second.at > Children::kUnclaimedFor; });
  }
  for (auto [fd, st] : replies) SendReply(fd, Reply{0, st});
}

[[noreturn]] void HelperMain(int ctl, pid_t server) {
  prctl(PR_SET_NAME, "VeltoGateHelper");
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != server) _exit(0);  // the server ended before the line above
  // The server decides when everything stops; a terminal's interrupt to the
  // whole process group must not take spawning away while it shuts down.
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) signal(sig, SIG_IGN);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  int sfd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  // Several spawners, so that callers on many server threads are not
  // queued behind one another; this thread reaps. A spawner ends the whole
  // helper when the server's end of the socket closes.
  static Children children;
  unsigned spawners = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  for (unsigned i = 0; i < spawners; ++i) {
    std::thread([ctl] {
      while (ServeRequest(ctl, children)) {
      }
      _exit(0);
    }).detach();
  }
  pollfd pfd{sfd, POLLIN, 0};
  for (;;) {
    if (poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
    signalfd_siginfo info[16];
    while (read(sfd, info, sizeof info) > 0) {
    }
    ReapChildren(children);
  }
  _exit(0);
}

base::Result<GateChild> StartViaHelper(int ctl, const std::string& program,
                                       const std::vector<std::string>& args, int in, int out,
                                       int err, const std::vector<std::string>& env) {
  int r[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, r) != 0) {
    return base::Status::FromErrno("socketpair", errno);
  }
  base::UniqueFd mine(r[0]), theirs(r[1]);
  std::string msg = Encode(program, args, env);
  int fds[kFdsPerRequest] = {in, out, err, theirs.get()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  iovec iov;
  msghdr mh = MessageHeader(msg, iov, control, sizeof control);
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  if (base::RetryEintr([&] { return sendmsg(ctl, &mh, MSG_NOSIGNAL); }) < 0) {
    int e = errno;
    if (e == EPIPE || e == ECONNRESET) helper_gone.store(true);
    return base::Status::FromErrno("gate helper", e);
  }
  return GateChild::ViaHelper(std::move(mine), program);
}

base::Result<GateChild> StartDirect(const std::string& program,
                                    const std::vector<std::string>& args, int in, int out, int err,
                                    const std::vector<std::string>& env) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> child_env;
  std::vector<char*> envp;
  if (!env.empty()) {
    child_env = ChildEnvironment(env);
    for (std::string& e : child_env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = SpawnSetup(in, out, err)
               .Spawn(program.c_str(), argv.data(), env.empty() ? environ : envp.data(), &pid);
  if (rc != 0) return SpawnError(program, rc);
  return GateChild::Direct(pid, program);
}

int OpenNull(int flags) { return ::open("/dev/null", flags | O_CLOEXEC); }

}  // namespace

int NullIn() {
  static const int fd = OpenNull(O_RDONLY);
  return fd;
}

int NullOut() {
  static const int fd = OpenNull(O_WRONLY);
  return fd;
}

base::Status StartGateHelper() {
  if (helper_fd.load() >= 0) {
    if (!helper_gone.load()) return base::Status::Ok();
    close(helper_fd.exchange(-1));
    helper_gone.store(false);
  }
  pid_t server = getpid();
  int s[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s) != 0) {
    return base::Status::FromErrno("socketpair", errno);
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(s[0]);
    close(s[1]);
    return base::Status::FromErrno("fork", e);
  }
  if (pid == 0) {
    // Keep only the standard streams and the request socket.
    if (dup2(s[1], 3) < 0 || fcntl(3, F_SETFD, FD_CLOEXEC) != 0) _exit(1);
    close_range(4, ~0U, 0);
    HelperMain(3, server);
  }
  close(s[1]);
  helper_pid.store(pid);
  helper_fd.store(s[0]);
  return base::Status::Ok();
}

void UseGateHelperForTest(GateHelperUse use) { helper_use.store(use); }

pid_t GateHelperPidForTest() { return helper_pid.load(); }

GateChild GateChild::Direct(pid_t pid, std::string program) {
  GateChild c;
  c.pid_ = pid;
  c.program_ = std::move(program);
  return c;
}

GateChild GateChild::ViaHelper(base::UniqueFd reply, std::string program) {
  GateChild c;
  c.reply_ = std::move(reply);
  c.program_ = std::move(program);
  return c;
}

base::Status GateChild::Wait() {
  if (reply_.valid()) {
    Reply r{};
    ssize_t n = base::RetryEintr([&] { return recv(reply_.get(), &r, sizeof r, 0); });
    reply_.Reset();
    if (n != static_cast<ssize_t>(sizeof r)) return base::Status::Error("gate helper ended");
    if (r.spawn_errno != 0) return SpawnError(program_, r.spawn_errno);
    return StatusFromWait(r.wait_status);
  }
  int st = 0;
  if (base::RetryEintr([&] { return waitpid(pid_, &st, 0); }) < 0) {
    return base::Status::FromErrno("wait", errno);
  }
  return StatusFromWait(st);
}

base::Result<GateChild> StartGateChild(const std::string& program,
                                       const std::vector<std::string>& args, int in, int out,
                                       int err, const std::vector<std::string>& env) {
  int ctl = helper_fd.load();
  GateHelperUse use = helper_use.load();
  bool big = std::max(out, err) >= kHelperFromDescriptor;
  if (ctl >= 0 && !helper_gone.load() &&
      (use == GateHelperUse::kAlways || (use == GateHelperUse::kAuto && big))) {
    base::Result<GateChild> c = StartViaHelper(ctl, program, args, in, out, err, env);
    if (c.ok()) return c;
    // The helper is gone or the request too large for it; spawn here.
  }
  return StartDirect(program, args, in, out, err, env);
}

}  // namespace server
