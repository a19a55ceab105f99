// SplicePipe: moves a relay's bytes from one socket to another through the
// kernel, without copying them into the relay's memory, while keeping one
// copy for the relay's own reader (its parser). The bytes are spliced from
// the source socket into a first pipe, teed into a second one (the kernel
// shares the pages, it copies nothing), spliced from the first pipe into the
// destination and read from the second. A relay that reads and writes copies
// every byte twice; this copies it once, and bytes the relay's reader has
// no use for (Pass, DropKept) not at all.
//
// The kept copies need not be read at once: the second pipe holds up to its
// capacity of them, so a relay can give several batches on before its
// reader catches up. When it is full, Tee takes nothing more and what was
// spliced in waits in the first pipe, unkept and not given, until the
// reader has read some: the relay's reader falls behind by at most one
// pipe, and no byte is given that has no copy.
//
// Ownership: owns both pipes and a descriptor of /dev/null (for DropKept);
// the sockets and buffers are the caller's. Single-threaded. A batch is
// SpliceIn, then Tee and Give until nothing is unkept, or Pass, then Give;
// ReadKept and DropKept at any time.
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
  // The second pipe is made `backlog` bytes where the system allows it (a
  // pipe's room is counted in pages, and bytes spliced from a socket fill
  // them only partly), else `capacity`.
  static base::Result<std::unique_ptr<SplicePipe>> Make(size_t capacity, size_t backlog = 0);

  size_t Capacity() const { return capacity_; }

  // One splice of at most `max` bytes (and at most the capacity) from socket
  // `fd` into the first pipe, waiting for the first; the peer's end is kEof.
  // Only when nothing is unkept or ready.
  base::Result<size_t> SpliceIn(int fd, size_t max);
  // Tees as many of the unkept bytes as the second pipe has room for; they
  // are then ready to give. 0 when it is full. Only when nothing is ready.
  base::Result<size_t> Tee();
  // As SpliceIn, but for giving alone: no copy is kept, nothing is read
  // into this process; the bytes are ready to give at once.
  base::Result<size_t> Pass(int fd, size_t max);
  // Splices the bytes ready to give into socket `fd`, waiting while it is
  // full. After a failure the pipes are in an unknown state.
  base::Status Give(int fd);

  size_t Unkept() const { return unkept_; }
  size_t Ready() const { return ready_; }
  size_t Kept() const { return kept_; }
  // Reads up to buf.size() bytes of the kept copies, oldest first.
  base::Result<size_t> ReadKept(std::span<uint8_t> buf);
  // Drops up to `max` bytes of the kept copies unread.
  base::Result<size_t> DropKept(size_t max);

 private:
  SplicePipe() = default;

  base::UniqueFd give_r_, give_w_, keep_r_, keep_w_, null_;
  size_t capacity_ = 0;
  size_t unkept_ = 0;  // at the head of the first pipe, after the ready ones
  size_t ready_ = 0;   // at the head of the first pipe, to give
  size_t kept_ = 0;    // in the second pipe
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_COMMON_SPLICE_PIPE_H_
