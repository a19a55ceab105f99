#include "tamsel/ownership/reown.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace tamsel {

namespace {

constexpr char kCapabilityAttr[] = "security.capability";

std::optional<std::string> ReadCapabilities(const std::string& path) {
  char buf[256];
  ssize_t n = lgetxattr(path.c_str(), kCapabilityAttr, buf, sizeof(buf));
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

bool MayHaveCapabilities(const FileInfo& file) {
  return file.is_regular() && (file.mode & 0111) != 0;
}

base::Status ChownEntry(const Location& where, uid_t uid, gid_t gid, bool keep_capabilities) {
  std::optional<std::string> caps;
  if (keep_capabilities) caps = ReadCapabilities(where.AttrPath());
  if (fchownat(where.dir_fd, where.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Status::FromErrno("chown " + where.path, errno);
  }
  if (caps &&
      lsetxattr(where.AttrPath().c_str(), kCapabilityAttr, caps->data(), caps->size(), 0) != 0) {
    return base::Status::FromErrno("restore capabilities " + where.path, errno);
  }
  return base::Status::Ok();
}

}  // namespace tamsel
