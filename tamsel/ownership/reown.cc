#include "tamsel/ownership/reown.h"

#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel {

namespace {

constexpr char kCapabilityAttr[] = "security.capability";

// The descriptor-relative attribute calls (Linux 6.13); older kernels get
// the path forms: the bare name when the walk names entries relative to
// its working directory, else a /proc/self/fd path, a longer lookup.
constexpr long kSetXattrAt = 463;
constexpr long kGetXattrAt = 464;
constexpr long kListXattrAt = 465;
// fchmodat with a flags argument (Linux 6.6); without it the C library's
// no-follow form goes through an O_PATH descriptor and /proc.
constexpr long kFchmodat2 = 452;

struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

// Set once a kernel has answered ENOSYS, so an older kernel costs one
// failed call per run rather than one per entry.
std::atomic<bool> no_xattrat{false};
std::atomic<bool> no_fchmodat2{false};

// Calls `call` with a path naming `where` for the path forms of the
// attribute calls: the bare name as it is when it is relative to the
// working directory, so that no path is built per entry.
template <typename Call>
auto ByPath(const Location& where, Call call) {
  if (where.dir_fd == AT_FDCWD) return call(where.name);
  return call(where.AttrPath().c_str());
}

ssize_t GetAttr(const Location& where, char* buf, size_t size) {
  if (where.self_fd >= 0) return fgetxattr(where.self_fd, kCapabilityAttr, buf, size);
  if (!no_xattrat.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(buf), static_cast<uint32_t>(size), 0};
    long r = syscall(kGetXattrAt, where.dir_fd, where.name, AT_SYMLINK_NOFOLLOW, kCapabilityAttr,
                     &args, sizeof(args));
    if (r >= 0 || errno != ENOSYS) return r;
    no_xattrat = true;
  }
  return ByPath(where,
                [&](const char* path) { return lgetxattr(path, kCapabilityAttr, buf, size); });
}

ssize_t ListAttrs(const Location& where, char* buf, size_t size) {
  if (where.self_fd >= 0) return flistxattr(where.self_fd, buf, size);
  if (!no_xattrat.load(std::memory_order_relaxed)) {
    long r = syscall(kListXattrAt, where.dir_fd, where.name, AT_SYMLINK_NOFOLLOW, buf, size);
    if (r >= 0 || errno != ENOSYS) return r;
    no_xattrat = true;
  }
  return ByPath(where, [&](const char* path) { return llistxattr(path, buf, size); });
}

// Whether a list of NUL-terminated attribute names holds the capability one.
bool ListsCapabilities(const char* names, size_t size) {
  constexpr std::string_view kWanted(kCapabilityAttr, sizeof(kCapabilityAttr));  // with its NUL
  for (size_t at = 0; at < size;) {
    const std::string_view rest(names + at, size - at);
    const size_t end = rest.find('\0');
    if (end == std::string_view::npos) return true;  // cut short: ask for it
    if (rest.substr(0, end + 1) == kWanted) return true;
    at += end + 1;
  }
  return false;
}

int SetAttr(const Location& where, std::string_view value) {
  if (where.self_fd >= 0) {
    return fsetxattr(where.self_fd, kCapabilityAttr, value.data(), value.size(), 0);
  }
  if (!no_xattrat.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(value.data()), static_cast<uint32_t>(value.size()),
                   0};
    long r = syscall(kSetXattrAt, where.dir_fd, where.name, AT_SYMLINK_NOFOLLOW, kCapabilityAttr,
                     &args, sizeof(args));
    if (r >= 0 || errno != ENOSYS) return static_cast<int>(r);
    no_xattrat = true;
  }
  return ByPath(where, [&](const char* path) {
    return lsetxattr(path, kCapabilityAttr, value.data(), value.size(), 0);
  });
}

base::Status ErrnoFor(const char* what, const Location& where) {
  const int err = errno;  // before building the message can touch it
  return base::Status::FromErrno(what + where.path(), err);
}

}  // namespace

bool MayHaveCapabilities(const FileInfo& file) { return file.is_regular(); }

base::Result<std::string> ReadCapabilities(const Location& where) {
  // The names first: listing them costs less than asking for the
  // capability attribute itself (whose value the security layer converts
  // on every read), and hardly any file has one. Asking only for the
  // length of the names costs less again (no buffer for the kernel to
  // fill), and a length of 0 settles it; but on a system that labels
  // every file each answer would then need a second call. So each thread
  // asks for the length only while the last file it looked at had no
  // names, and lists them whole after one that had some. A list too long
  // for the buffer falls through to asking.
  thread_local bool last_had_names = false;
  char names[256];
  const bool length_only = !last_had_names;
  const ssize_t listed =
      ListAttrs(where, length_only ? nullptr : names, length_only ? 0 : sizeof(names));
  const int err = listed < 0 ? errno : 0;
  last_had_names = listed > 0 || err == ERANGE;
  if (listed == 0 || err == EOPNOTSUPP) return std::string();
  if (listed < 0 && err != ERANGE) return ErrnoFor("read capabilities ", where);
  if (listed > 0 && !length_only && !ListsCapabilities(names, static_cast<size_t>(listed))) {
    return std::string();
  }
  char buf[64];
  ssize_t n = GetAttr(where, buf, sizeof(buf));
  if (n >= 0) return std::string(buf, static_cast<size_t>(n));
  if (errno == ENODATA || errno == EOPNOTSUPP) return std::string();
  // Changing the owner now could drop capabilities that were never saved.
  return ErrnoFor("read capabilities ", where);
}

base::Status RestoreCapabilities(const Location& where, std::string_view caps) {
  if (SetAttr(where, caps) != 0) {
    return ErrnoFor("restore capabilities ", where);
  }
  return base::Status::Ok();
}

base::Status SetOwner(const Location& where, uid_t uid, gid_t gid) {
  int r = where.self_fd >= 0 ? fchown(where.self_fd, uid, gid)
                             : fchownat(where.dir_fd, where.name, uid, gid, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return ErrnoFor("chown ", where);
  return base::Status::Ok();
}

base::Status SetMode(const Location& where, mode_t mode) {
  int r;
  if (where.self_fd >= 0) {
    r = fchmod(where.self_fd, mode);
  } else {
    r = -1;
    errno = ENOSYS;
    if (!no_fchmodat2.load(std::memory_order_relaxed)) {
      r = static_cast<int>(
          syscall(kFchmodat2, where.dir_fd, where.name, mode, AT_SYMLINK_NOFOLLOW));
    }
    if (r != 0 && errno == ENOSYS) {
      no_fchmodat2 = true;
      r = fchmodat(where.dir_fd, where.name, mode, AT_SYMLINK_NOFOLLOW);
    }
  }
  if (r != 0) return ErrnoFor("chmod ", where);
  return base::Status::Ok();
}

base::Status ChownEntry(const Location& where, uid_t uid, gid_t gid, bool keep_capabilities) {
  std::string caps;
  if (keep_capabilities) {
    base::Result<std::string> read = ReadCapabilities(where);
    if (!read.ok()) return read.status();
    caps = std::move(*read);
  }
  if (base::Status s = SetOwner(where, uid, gid); !s.ok()) return s;
  if (!caps.empty()) return RestoreCapabilities(where, caps);
  return base::Status::Ok();
}

void UseOldKernelCallsForTesting(bool old) {
  no_xattrat = old;
  no_fchmodat2 = old;
}

}  // namespace tamsel
