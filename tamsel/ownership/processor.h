// What the tree walker hands to a processor: the entry's file information,
// where the entry lives, and the processor interface itself.
//
// FileInfo and Location are plain values owned by the walker for the length
// of one Processed call. A processor is shared by every walk task at once,
// so its Processed must be safe to call concurrently.
#ifndef VELTO_TAMSEL_OWNERSHIP_PROCESSOR_H_
#define VELTO_TAMSEL_OWNERSHIP_PROCESSOR_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/status.h"

namespace tamsel {

// Values of the mode number beyond the nine permission bits.
inline constexpr uint32_t kModeDir = 2147483648u;
inline constexpr uint32_t kModeSymlink = 134217728u;
inline constexpr uint32_t kModeDevice = 67108864u;
inline constexpr uint32_t kModeCharDevice = 2097152u;
inline constexpr uint32_t kModeNamedPipe = 33554432u;
inline constexpr uint32_t kModeSocket = 16777216u;
inline constexpr uint32_t kModeSetuid = 8388608u;
inline constexpr uint32_t kModeSetgid = 4194304u;
inline constexpr uint32_t kModeSticky = 1048576u;

// The mode number of a stat mode: permission bits plus type and special bits.
uint32_t ModeNumber(mode_t st_mode);
// The chmod bits a mode number asks for: its nine low bits and the three
// special bits; the type part is ignored.
mode_t ChmodBits(uint32_t mode_number);

struct FileInfo {
  std::string name;   // last path element
  uint32_t mode = 0;  // mode number
  uint32_t uid = 0;
  uint32_t gid = 0;
  // Kept for processors that must recognise one inode met under several names.
  dev_t dev = 0;
  ino_t ino = 0;
  nlink_t nlink = 1;
  // Set by a processor's Prepare: the entry was looked at (and, for the
  // changer, recorded) before anything is changed. `caps` holds the
  // capability attribute when `caps_read`; empty when there is none.
  bool prepared = false;
  bool caps_read = false;
  std::string caps;
  bool is_dir() const { return (mode & kModeDir) != 0; }
  bool is_link() const { return (mode & kModeSymlink) != 0; }
  bool is_regular() const {
    return (mode & (kModeDir | kModeSymlink | kModeDevice | kModeNamedPipe | kModeSocket)) == 0;
  }
};

FileInfo MakeFileInfo(std::string name, const struct stat& st);
// Sets everything but the name from `st` and clears what Prepare fills in,
// so the walker can reuse one FileInfo (and its buffers) for many entries.
void FillFileInfo(FileInfo& f, const struct stat& st);

// Where an entry is: `name` inside the directory open as `dir_fd`, whose
// full, cleaned path is `dir_path`. For the starting directory of a walk
// (or a Location built from a bare path), dir_fd is AT_FDCWD, name is the
// whole path and dir_path is empty. The walker may also hand over dir_fd
// AT_FDCWD with a bare name and a dir_path: the calling thread's own
// working directory is then the entry's directory (see walker.h), and
// every call relative to AT_FDCWD reaches the entry just the same. `self_fd`, when not -1, is the
// entry itself, open (a directory of the walk): owner changes go through it, so a starting path
// that is a link to a directory changes the directory, not the link.
//
// A Location only points at its texts: they belong to the caller (the
// walker's listing) and outlive the Processed call it is handed to. The
// entry's full path is put together only when asked for (messages and
// records), so the walk builds no string per entry.
struct Location {
  int dir_fd = AT_FDCWD;
  const char* name = "";
  std::string_view dir_path;
  int self_fd = -1;

  // A Location for a bare path; `path` must outlive it.
  static Location At(const std::string& path);
  // The entry's full path, for messages and output.
  std::string path() const;
  void AppendPath(std::string& out) const;
  // How to name a sibling called `new_name` relative to dir_fd.
  std::string Sibling(std::string_view new_name) const;
  // The sibling's full path, for messages.
  std::string SiblingPath(std::string_view new_name) const;
  // A path naming this entry without following it, for calls that have no
  // descriptor-relative form (extended attributes).
  std::string AttrPath() const;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual base::Status Processed(const FileInfo& file, const Location& where) = 0;
  // Called once per directory before any entry of its listing is
  // processed: `entries` are the listing's entries other than
  // subdirectories (each subdirectory is prepared with its own listing),
  // `dir` the directory itself when its information is known (else null).
  // May fill in their `prepared` and `caps` fields.
  virtual base::Status Prepare(int dir_fd, std::span<FileInfo> entries, FileInfo* dir) {
    (void)dir_fd;
    (void)entries;
    (void)dir;
    return base::Status::Ok();
  }
  // Called after the Prepare calls of a group of listings and before any of
  // their entries is processed: a processor that records what Prepare saw
  // makes it durable here, once for the whole group.
  virtual base::Status Prepared() { return base::Status::Ok(); }
  // How many entries the walk may prepare, over several listings, before
  // it processes any of them; 0: one listing at a time.
  virtual size_t GroupEntries() const { return 0; }
  // Whether symbolic links are handed to Processed (never followed).
  virtual bool TakesLinks() const { return false; }
  // Called once after the last Processed of a walk.
  virtual void Finish() {}
};

// Renames `where` to the sibling `new_name` unless an entry of that name
// exists already; that case is an error and nothing is renamed.
base::Status RenameNoReplace(const Location& where, std::string_view new_name);

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_PROCESSOR_H_
