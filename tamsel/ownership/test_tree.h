// Test helpers: building small trees with chosen owners and modes, and
// reading back what an entry looks like. Test-only.
#ifndef VELTO_TAMSEL_OWNERSHIP_TEST_TREE_H_
#define VELTO_TAMSEL_OWNERSHIP_TEST_TREE_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tamsel/ownership/path.h"

namespace tamsel {

struct Owned {
  uid_t uid;
  gid_t gid;
  mode_t mode;  // permission and special bits
  bool operator==(const Owned&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Owned& o) {
  return os << o.uid << ":" << o.gid << ":0" << std::oct << o.mode << std::dec;
}

inline void MakeFile(const std::string& path, Owned o) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  close(fd);
  ASSERT_EQ(lchown(path.c_str(), o.uid, o.gid), 0);
  ASSERT_EQ(chmod(path.c_str(), o.mode), 0);
}

inline void MakeDir(const std::string& path, Owned o) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(lchown(path.c_str(), o.uid, o.gid), 0);
  ASSERT_EQ(chmod(path.c_str(), o.mode), 0);
}

// Owner and mode of an entry, not following a link; uid 0xffffffff if absent.
inline Owned OwnedOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {0xffffffffu, 0, 0};
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_TEST_TREE_H_
