#include "lib/base/syscall.h"

#include <sys/types.h>
#include <unistd.h>

namespace base {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = RetryEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return Status::FromErrno("write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Result<size_t> ReadSome(int fd, char* buf, size_t n) {
  ssize_t r = RetryEintr([&] { return ::read(fd, buf, n); });
  if (r < 0) return Status::FromErrno("read", errno);
  return static_cast<size_t>(r);
}

}  // namespace base
