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

// Reads exactly buf.size() bytes from pipe `fd`.
base::Status ReadPipe(int fd, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = base::ReadSome(fd, reinterpret_cast<char*>(buf.data() + got), buf.size() - got);
    if (!n.ok()) return n.status();
    if (*n == 0) return base::Status::Error("splice pipe: short read");
    got += *n;
  }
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

base::Result<std::unique_ptr<SplicePipe>> SplicePipe::Make(size_t capacity, size_t backlog) {
  std::unique_ptr<SplicePipe> p(new SplicePipe());
  if (auto s = MakePipe(capacity, p->give_r_, p->give_w_); !s.ok()) return s;
  if (backlog <= capacity || !MakePipe(backlog, p->keep_r_, p->keep_w_).ok()) {
    if (auto s = MakePipe(capacity, p->keep_r_, p->keep_w_); !s.ok()) return s;
  }
  p->null_.Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!p->null_) return base::Status::FromErrno("open /dev/null", errno);
  p->capacity_ = capacity;
  return p;
}

base::Result<size_t> SplicePipe::SpliceIn(int fd, size_t max) {
  max = std::min(max, capacity_);
  ssize_t n = base::RetryEintr(
      [&] { return ::splice(fd, nullptr, give_w_.get(), nullptr, max, SPLICE_F_MOVE); });
  if (n < 0) return base::Status::FromErrno("read", errno);
  if (n == 0) return EofError();
  unkept_ = static_cast<size_t>(n);
  return unkept_;
}

base::Result<size_t> SplicePipe::Pass(int fd, size_t max) {
  auto n = SpliceIn(fd, max);
  if (!n.ok()) return n;
  ready_ = unkept_;
  unkept_ = 0;
  return n;
}

base::Result<size_t> SplicePipe::Tee() {
  if (unkept_ == 0) return size_t{0};
  // Never waits: the only reader of the second pipe is this pipe's caller.
  ssize_t t = base::RetryEintr(
      [&] { return ::tee(give_r_.get(), keep_w_.get(), unkept_, SPLICE_F_NONBLOCK); });
  if (t < 0) {
    if (errno == EAGAIN) return size_t{0};
    return base::Status::FromErrno("tee", errno);
  }
  const size_t n = std::min(static_cast<size_t>(t), unkept_);
  unkept_ -= n;
  ready_ += n;
  kept_ += n;
  return n;
}

base::Status SplicePipe::Give(int fd) {
  BlockSigpipe();
  while (ready_ > 0) {
    ssize_t n = base::RetryEintr(
        [&] { return ::splice(give_r_.get(), nullptr, fd, nullptr, ready_, SPLICE_F_MOVE); });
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

base::Result<size_t> SplicePipe::ReadKept(std::span<uint8_t> buf) {
  const size_t n = std::min(buf.size(), kept_);
  if (auto s = ReadPipe(keep_r_.get(), buf.first(n)); !s.ok()) return s;
  kept_ -= n;
  return n;
}

base::Result<size_t> SplicePipe::DropKept(size_t max) {
  const size_t n = std::min(max, kept_);
  for (size_t left = n; left > 0;) {
    ssize_t d = base::RetryEintr(
        [&] { return ::splice(keep_r_.get(), nullptr, null_.get(), nullptr, left, 0); });
    if (d < 0) return base::Status::FromErrno("splice to /dev/null", errno);
    if (d == 0) return base::Status::Error("splice pipe: short drop");
    left -= std::min(static_cast<size_t>(d), left);
    kept_ -= std::min(static_cast<size_t>(d), kept_);
  }
  return n;
}

}  // namespace glimra
