#include "glimra/common/splice_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "glimra/common/stream.h"
#include "lib/base/syscall.h"

namespace glimra {
namespace {

base::Status MakePipe(size_t capacity, base::UniqueFd& r, base::UniqueFd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Status::FromErrno("pipe2", errno);
  r.Reset(fds[0]);
  w.Reset(fds[1]);
  if (::fcntl(w.get(), F_SETPIPE_SZ, static_cast<int>(capacity)) < 0)
    return base::Status::FromErrno("F_SETPIPE_SZ", errno);
  return base::Status::Ok();
}

// A splice into a socket whose peer has gone raises SIGPIPE (it has no
// MSG_NOSIGNAL). The signal is kept blocked on the threads that give, and
// one raised by a failed splice is taken back at once, so the failure is an
// error value as with every other write.
void BlockSigpipe() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

void TakeBackSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec none{};
  while (base::RetryEintr([&] { return ::sigtimedwait(&set, nullptr, &none); }) == SIGPIPE) {
  }
}

}  // namespace

base::Result<std::unique_ptr<SplicePipe>> SplicePipe::Make(size_t capacity) {
  std::unique_ptr<SplicePipe> p(new SplicePipe());
  if (auto s = MakePipe(capacity, p->r_, p->w_); !s.ok()) return s;
  p->capacity_ = capacity;
  return p;
}

base::Result<size_t> SplicePipe::Pass(int fd, size_t max) {
  max = std::min(max, capacity_);
  ssize_t n = base::RetryEintr(
      [&] { return ::splice(fd, nullptr, w_.get(), nullptr, max, SPLICE_F_MOVE); });
  if (n < 0) return base::Status::FromErrno("read", errno);
  if (n == 0) return EofError();
  ready_ = static_cast<size_t>(n);
  return ready_;
}

base::Status SplicePipe::Give(int fd) {
  BlockSigpipe();
  while (ready_ > 0) {
    ssize_t n = base::RetryEintr(
        [&] { return ::splice(r_.get(), nullptr, fd, nullptr, ready_, SPLICE_F_MOVE); });
    if (n < 0) {
      const int err = errno;
      if (err == EPIPE) TakeBackSigpipe();
      return base::Status::FromErrno("write", err);
    }
    if (n == 0) return base::Status::Error("write: splice moved nothing");
    ready_ -= std::min(static_cast<size_t>(n), ready_);
  }
  return base::Status::Ok();
}

}  // namespace glimra
