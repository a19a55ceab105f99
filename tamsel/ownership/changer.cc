#include "tamsel/ownership/changer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tamsel/ownership/owner_ids.h"
#include "tamsel/ownership/reown.h"

namespace tamsel {

bool Changer::ClaimInode(const FileInfo& file) {
  if (file.is_dir() || file.nlink <= 1) return true;
  std::lock_guard<std::mutex> lock(seen_mu_);
  return seen_.emplace(file.dev, file.ino).second;
}

base::Status Changer::Processed(const FileInfo& file, const Location& where) {
  auto u = UID.find(file.uid);
  auto g = GID.find(file.gid);
  if (u == UID.end() && g == GID.end()) return base::Status::Ok();
  const int64_t new_uid = u != UID.end() ? u->second : file.uid;
  const int64_t new_gid = g != GID.end() ? g->second : file.gid;
  base::Result<uid_t> uid = OwnerId(new_uid);
  if (!uid.ok()) return base::Status::Error("chown " + where.path + ": " + uid.status().message());
  base::Result<uid_t> gid = OwnerId(new_gid);
  if (!gid.ok()) return base::Status::Error("chown " + where.path + ": " + gid.status().message());
  if (!ClaimInode(file)) return base::Status::Ok();

  if (base::Status st = ChownEntry(where, *uid, *gid, MayHaveCapabilities(file)); !st.ok()) {
    return st;
  }
  out_->Append(fmt::format("\n{:05d}:{:05d} -> {:05d}:{:05d}\t{}", file.uid, file.gid, new_uid,
                           new_gid, where.path));
  // The owner change clears only the set-user-id and set-group-id bits of
  // a non-directory; any other mode is still as it was.
  if (!file.is_dir() && (file.mode & (kModeSetuid | kModeSetgid)) != 0 &&
      fchmodat(where.dir_fd, where.name.c_str(), ChmodBits(file.mode), AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Status::FromErrno("chmod " + where.path, errno);
  }
  return base::Status::Ok();
}

}  // namespace tamsel
