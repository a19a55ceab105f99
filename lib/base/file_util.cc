#include "lib/base/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/syscall.h"

namespace base {

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  UniqueFd fd(RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return Status::FromErrno("open " + path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Status::FromErrno("read " + path, errno);
  // read(2) of a directory fails with EISDIR anyway; saying so up front
  // keeps the message the same on every file system.
  if (S_ISDIR(st.st_mode)) return Status::FromErrno("read " + path, EISDIR);
  std::string out;
  // Files under /proc and /sys report size 0: read until the end either way.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), max_bytes));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = RetryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return Status::FromErrno("read " + path, errno);
    if (n == 0) return out;
    if (static_cast<size_t>(n) > max_bytes - out.size()) {
      return Status::Error(StatusCode::kInvalid, "read " + path + ": longer than " +
                                                     std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp.XXXXXX";
  UniqueFd fd(RetryEintr([&] { return ::mkostemp(tmp.data(), O_CLOEXEC); }));
  if (!fd) return Status::FromErrno("open " + tmp, errno);
  Status st = [&] {
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd.get(), mode & ~mask) != 0) return Status::FromErrno("chmod " + tmp, errno);
    if (Status w = WriteAll(fd.get(), data); !w.ok()) {
      return Status::Error(w.code(), "write " + tmp + ": " + w.message());
    }
    if (::fsync(fd.get()) != 0) return Status::FromErrno("fsync " + tmp, errno);
    if (::close(fd.Release()) != 0) return Status::FromErrno("close " + tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Status::FromErrno("rename " + path, errno);
    return Status::Ok();
  }();
  // A failed write leaves nothing behind; a failed unlink of a temporary
  // that may not exist any more changes nothing for the caller.
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

ScopedDir& ScopedDir::operator=(ScopedDir&& other) noexcept {
  if (this != &other) {
    Reset();
    dir_ = other.dir_;
    other.dir_ = nullptr;
  }
  return *this;
}

void ScopedDir::Reset() {
  if (dir_ != nullptr) ::closedir(dir_);
  dir_ = nullptr;
}

Result<ScopedDir> ScopedDir::Open(const std::string& path) {
  // O_CLOEXEC: opendir(3) sets it too, but say it where it matters.
  UniqueFd fd(RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) return Status::FromErrno("open " + path, errno);
  return FromFd(std::move(fd), path);
}

Result<ScopedDir> ScopedDir::FromFd(UniqueFd fd, const std::string& what) {
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return Status::FromErrno("open " + what, errno);
  fd.Release();  // the stream owns it now
  return ScopedDir(d);
}

Result<const dirent*> ScopedDir::Next(const std::string& what) {
  errno = 0;
  const dirent* e = ::readdir(dir_);
  if (e == nullptr && errno != 0) return Status::FromErrno("readdir " + what, errno);
  return e;
}

Result<std::vector<std::string>> ListDirectory(const std::string& path) {
  auto dir = ScopedDir::Open(path);
  if (!dir.ok()) return dir.status();
  std::vector<std::string> names;
  for (;;) {
    auto e = dir->Next(path);
    if (!e.ok()) return e.status();
    if (*e == nullptr) break;
    const char* name = (*e)->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace base
