// Whole-file reads and writes and directory listings, as error values.
//
// Every helper opens close-on-exec, retries EINTR, never throws and owns
// what it opens only for the length of the call (ScopedDir for longer).
// Stateless; safe from any thread (two writers of one path race as
// rename(2) does: the last one wins, and neither leaves a torn file).
#ifndef VELTO_LIB_BASE_FILE_UTIL_H_
#define VELTO_LIB_BASE_FILE_UTIL_H_

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/status.h"
#include "lib/base/unique_fd.h"

namespace base {

// The whole content of `path`. A directory, a file that cannot be opened
// or read, or one longer than `max_bytes` is an error ("open PATH: ...",
// "read PATH: ...").
Result<std::string> ReadFile(const std::string& path,
                             size_t max_bytes = std::numeric_limits<size_t>::max());

// Replaces `path` with `data`: written to a temporary file beside it,
// flushed to disk, then renamed over it, so a reader sees the old or the
// new content, never a part. The file gets `mode` (before the umask).
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Sole owner of one open directory stream. Move-only; one owner at a time.
class ScopedDir {
 public:
  ScopedDir() = default;
  explicit ScopedDir(DIR* dir) : dir_(dir) {}
  ~ScopedDir() { Reset(); }
  ScopedDir(ScopedDir&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  ScopedDir& operator=(ScopedDir&& other) noexcept;
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;

  static Result<ScopedDir> Open(const std::string& path);
  // Takes over a directory descriptor (e.g. from openat); `what` names it
  // in errors.
  static Result<ScopedDir> FromFd(UniqueFd fd, const std::string& what);

  DIR* get() const { return dir_; }
  bool valid() const { return dir_ != nullptr; }
  // The next entry, "." and ".." included, or nullptr at the end. The
  // entry lives until the next call.
  Result<const dirent*> Next(const std::string& what);
  void Reset();

 private:
  DIR* dir_ = nullptr;
};

// The names in directory `path` without "." and "..", sorted.
Result<std::vector<std::string>> ListDirectory(const std::string& path);

}  // namespace base

#endif  // VELTO_LIB_BASE_FILE_UTIL_H_
