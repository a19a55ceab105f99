#include "tamsel/ownership/processor.h"

#include <array>
#include <cerrno>
#include <cstdio>

#include "tamsel/ownership/path.h"

namespace tamsel {

namespace {

// The mode number's type part by the type bits (S_IFMT >> 12), and its
// special part by the three special bits (mode >> 9): looked up, not
// branched on, since every entry of a walk asks.
constexpr std::array<uint32_t, 16> kTypeBits = [] {
  std::array<uint32_t, 16> t{};
  t[S_IFDIR >> 12] = kModeDir;
  t[S_IFLNK >> 12] = kModeSymlink;
  t[S_IFBLK >> 12] = kModeDevice;
  t[S_IFCHR >> 12] = kModeDevice | kModeCharDevice;
  t[S_IFIFO >> 12] = kModeNamedPipe;
  t[S_IFSOCK >> 12] = kModeSocket;
  return t;
}();
constexpr std::array<uint32_t, 8> kSpecialBits = [] {
  std::array<uint32_t, 8> t{};
  for (unsigned i = 0; i < 8; ++i) {
    if (i & (S_ISUID >> 9)) t[i] |= kModeSetuid;
    if (i & (S_ISGID >> 9)) t[i] |= kModeSetgid;
    if (i & (S_ISVTX >> 9)) t[i] |= kModeSticky;
  }
  return t;
}();

}  // namespace

uint32_t ModeNumber(mode_t st_mode) {
  return (st_mode & 0777) | kTypeBits[(st_mode & S_IFMT) >> 12] | kSpecialBits[(st_mode >> 9) & 7];
}

mode_t ChmodBits(uint32_t mode_number) {
  mode_t bits = mode_number & 0777;
  if (mode_number & kModeSetuid) bits |= S_ISUID;
  if (mode_number & kModeSetgid) bits |= S_ISGID;
  if (mode_number & kModeSticky) bits |= S_ISVTX;
  return bits;
}

void FillFileInfo(FileInfo& f, const struct stat& st) {
  f.mode = ModeNumber(st.st_mode);
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.nlink = st.st_nlink;
  f.prepared = false;
  f.caps_read = false;
  f.caps.clear();
}

FileInfo MakeFileInfo(std::string name, const struct stat& st) {
  FileInfo f;
  f.name = std::move(name);
  FillFileInfo(f, st);
  return f;
}

Location Location::At(const std::string& path) {
  Location l;
  l.name = path.c_str();
  return l;
}

void Location::AppendPath(std::string& out) const { AppendChildPath(out, dir_path, name); }

std::string Location::path() const {
  std::string out;
  AppendPath(out);
  return out;
}

std::string Location::Sibling(std::string_view new_name) const {
  if (dir_fd == AT_FDCWD) return JoinPath(DirOf(name), new_name);
  return std::string(new_name);
}

std::string Location::SiblingPath(std::string_view new_name) const {
  return JoinPath(DirOf(path()), new_name);
}

std::string Location::AttrPath() const {
  if (dir_fd == AT_FDCWD) return name;
  return "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
}

base::Status RenameNoReplace(const Location& where, std::string_view new_name) {
  std::string to = where.Sibling(new_name);
  int r = renameat2(where.dir_fd, where.name, where.dir_fd, to.c_str(), RENAME_NOREPLACE);
  if (r != 0 && errno == EINVAL) {
    // File systems without the no-replace flag: check first, then rename.
    struct stat st;
    if (fstatat(where.dir_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
    } else {
      r = renameat(where.dir_fd, where.name, where.dir_fd, to.c_str());
    }
  }
  if (r == 0) return base::Status::Ok();
  int err = errno;
  std::string target = where.SiblingPath(new_name);
  if (err == EEXIST) {
    return base::Status::Error("rename " + where.path() + " " + target +
                               ": target exists, entry left unchanged");
  }
  return base::Status::FromErrno("rename " + where.path() + " " + target, err);
}

}  // namespace tamsel
