// SplicePipe: moves a relay's bytes from one socket to another through the
// kernel, without copying them into the relay's memory, while keeping one
// copy for the relay's own reader (its parser). The bytes are spliced from
// the source socket into a first pipe, teed into a second one (the kernel
// shares the pages, it copies nothing), spliced from the first pipe into the
// destination and read from the second. A relay that reads and writes copies
// every byte twice; this copies it once, and bytes the relay's reader has
// no use for (Pass) not at all.
//
// Ownership: owns both pipes; the sockets and buffers are the caller's.
// Single-threaded: Take, then Give, then Keep, or Pass, then Give; one batch
// at a time.
#ifndef VELTO_GLIMRA_COMMON_SPLICE_PIPE_H_
#define VELTO_GLIMRA_COMMON_SPLICE_PIPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lib/base/status.h"
#include "lib/base/unique_fd.h"

namespace glimra {

class SplicePipe {
 public:
  // Pipes of `capacity` bytes; an error when they cannot be made that large
  // (the system's limits on pipe memory), and the caller copies instead.
  static base::Result<std::unique_ptr<SplicePipe>> Make(size_t capacity);

  size_t Capacity() const { return capacity_; }

  struct Taken {
    size_t size = 0;
    // The batch is already in the caller's buffer and nothing is left to
    // give or keep: the caller writes it the ordinary way. Only when the
    // kernel tees less than the batch, which an empty pipe of the same
    // capacity should never do.
    bool copied = false;
  };
  // One splice of at most buf.size() bytes (and at most the capacity) from
  // socket `fd`, waiting for the first; the peer's end is kEof. `buf`
  // receives the batch at Keep and must stay valid until then.
  base::Result<Taken> Take(int fd, std::span<uint8_t> buf);
  // One splice of at most `max` bytes (and at most the capacity) from socket
  // `fd` for Give alone: no copy is kept, nothing is read into this process.
  base::Result<size_t> Pass(int fd, size_t max);
  // Splices the whole batch into socket `fd`, waiting while it is full.
  base::Status Give(int fd);
  // Reads the batch's copy into the buffer given to Take.
  base::Status Keep();

 private:
  SplicePipe() = default;

  base::UniqueFd give_r_, give_w_, keep_r_, keep_w_;
  // One splice from `fd` into the first pipe, waiting for the first byte.
  base::Result<size_t> SpliceIn(int fd, size_t max);

  size_t capacity_ = 0;
  size_t batch_size_ = 0;     // of the batch to give
  std::span<uint8_t> batch_;  // the caller's buffer, of the batch's size; empty after Pass
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_COMMON_SPLICE_PIPE_H_
