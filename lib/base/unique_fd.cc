#include "lib/base/unique_fd.h"

#include <unistd.h>

namespace base {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    // close() is never retried on EINTR on Linux: the descriptor is gone
    // either way and a retry could close a descriptor another thread just got.
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace base
