// UniqueFd: sole owner of one file descriptor, closed exactly once.
//
// Move-only. Not thread-safe: one owner at a time. Every descriptor the
// programs create is opened close-on-exec (O_CLOEXEC, SOCK_CLOEXEC, ...)
// before it is wrapped here, so no child process inherits one by accident.
#ifndef VELTO_LIB_BASE_UNIQUE_FD_H_
#define VELTO_LIB_BASE_UNIQUE_FD_H_

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes `fd`.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace base

#endif  // VELTO_LIB_BASE_UNIQUE_FD_H_
