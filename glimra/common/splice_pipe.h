// SplicePipe: moves a relay's bytes from one socket to another through the
// kernel, without copying them into the relay's memory: they are spliced
// from the source socket into a pipe and from the pipe into the
// destination. A relay that reads and writes copies every byte twice; this
// copies none. It is for bytes the relay itself has no use for (a payload
// its parser only skips), since it keeps no copy of them.
//
// Ownership: owns the pipe; the sockets are the caller's. Single-threaded.
// A batch is Pass, then Give.
#ifndef VELTO_GLIMRA_COMMON_SPLICE_PIPE_H_
#define VELTO_GLIMRA_COMMON_SPLICE_PIPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/base/status.h"
#include "lib/base/unique_fd.h"

namespace glimra {

class SplicePipe {
 public:
  // A pipe of `capacity` bytes; an error when it cannot be made that large
  // (the system's limits on pipe memory), and the caller copies instead.
  static base::Result<std::unique_ptr<SplicePipe>> Make(size_t capacity);
  size_t Capacity() const { return capacity_; }
  // One splice of at most `max` bytes (and at most the capacity) from socket
  // `fd` into the pipe, waiting for the first; the peer's end is kEof. The
  // bytes are ready to give at once. Only when nothing is ready.
  base::Result<size_t> Pass(int fd, size_t max);
  // Splices the bytes ready to give into socket `fd`, waiting while it is
  // full. After a failure the pipe is in an unknown state.
  base::Status Give(int fd);
  size_t Ready() const { return ready_; }

 private:
  SplicePipe() = default;

  base::UniqueFd r_, w_;
  size_t capacity_ = 0;
  size_t ready_ = 0;  // in the pipe, to give
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_COMMON_SPLICE_PIPE_H_
