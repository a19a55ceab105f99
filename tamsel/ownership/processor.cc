#include "tamsel/ownership/processor.h"

#include <cerrno>
#include <cstdio>

#include "tamsel/ownership/path.h"

namespace tamsel {

uint32_t ModeNumber(mode_t st_mode) {
  uint32_t m = st_mode & 0777;
  switch (st_mode & S_IFMT) {
    case S_IFDIR:
      m |= kModeDir;
      break;
    case S_IFLNK:
      m |= kModeSymlink;
      break;
    case S_IFBLK:
      m |= kModeDevice;
      break;
    case S_IFCHR:
      m |= kModeDevice | kModeCharDevice;
      break;
    case S_IFIFO:
      m |= kModeNamedPipe;
      break;
    case S_IFSOCK:
      m |= kModeSocket;
      break;
    default:
      break;
  }
  if (st_mode & S_ISUID) m |= kModeSetuid;
  if (st_mode & S_ISGID) m |= kModeSetgid;
  if (st_mode & S_ISVTX) m |= kModeSticky;
  return m;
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
