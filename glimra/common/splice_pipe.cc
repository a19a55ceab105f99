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

base::Result<std::unique_ptr<SplicePipe>> SplicePipe::Make(size_t capacity) {
  std::unique_ptr<SplicePipe> p(new SplicePipe());
  if (auto s = MakePipe(capacity, p->give_r_, p->give_w_); !s.ok()) return s;
  if (auto s = MakePipe(capacity, p->keep_r_, p->keep_w_); !s.ok()) return s;
  p->capacity_ = capacity;
  return p;
}

base::Result<size_t> SplicePipe::SpliceIn(int fd, size_t max) {
  max = std::min(max, capacity_);
  ssize_t n = base::RetryEintr(
      [&] { return ::splice(fd, nullptr, give_w_.get(), nullptr, max, SPLICE_F_MOVE); });
  if (n < 0) return base::Status::FromErrno("read", errno);
  if (n == 0) return EofError();
  batch_size_ = static_cast<size_t>(n);
  return batch_size_;
}

base::Result<size_t> SplicePipe::Pass(int fd, size_t max) {
  batch_ = {};
  return SpliceIn(fd, max);
}

base::Result<SplicePipe::Taken> SplicePipe::Take(int fd, std::span<uint8_t> buf) {
  auto in = SpliceIn(fd, buf.size());
  if (!in.ok()) return in.status();
  const size_t size = *in;
  batch_ = buf.first(size);
  ssize_t t = base::RetryEintr([&] { return ::tee(give_r_.get(), keep_w_.get(), size, 0); });
  if (t == static_cast<ssize_t>(size)) return Taken{size, false};
  // Both pipes are emptied into the buffer; the copy of the first pipe,
  // read last, is the whole batch.
  if (t > 0) {
    if (auto s = ReadPipe(keep_r_.get(), batch_.first(static_cast<size_t>(t))); !s.ok()) return s;
  }
  if (auto s = ReadPipe(give_r_.get(), batch_); !s.ok()) return s;
  return Taken{size, true};
}

base::Status SplicePipe::Give(int fd) {
  BlockSigpipe();
  size_t left = batch_size_;
  while (left > 0) {
    ssize_t n = base::RetryEintr(
        [&] { return ::splice(give_r_.get(), nullptr, fd, nullptr, left, SPLICE_F_MOVE); });
    if (n < 0) {
      const int err = errno;
      if (err == EPIPE) TakeBackSigpipe();
      return base::Status::FromErrno("write", err);
    }
    if (n == 0) return base::Status::Error("write: splice moved nothing");
    left -= static_cast<size_t>(n);
  }
  return base::Status::Ok();
}

base::Status SplicePipe::Keep() { return ReadPipe(keep_r_.get(), batch_); }

}  // namespace glimra
