// The one place where interrupted system calls are retried.
//
// RetryEintr(f) calls f until it returns something other than -1 with
// errno == EINTR. Stateless; safe from any thread.
#ifndef VELTO_LIB_BASE_SYSCALL_H_
#define VELTO_LIB_BASE_SYSCALL_H_

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "lib/base/status.h"

namespace base {

template <typename F>
auto RetryEintr(F&& f) -> decltype(f()) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

// Writes all of `data` to `fd`, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data);

// Reads up to `n` bytes; returns the count, 0 at end of stream, or an error.
Result<size_t> ReadSome(int fd, char* buf, size_t n);

}  // namespace base

#endif  // VELTO_LIB_BASE_SYSCALL_H_
