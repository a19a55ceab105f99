// Tamsel killed with SIGKILL at random points of a journaled swap run over a
// tree of about 100,000 entries (swaps, a chain and a 3-cycle of ids, set-id
// files, capabilities, hard links across directories, links, fifos), then
// run again with the same command until it finishes: every entry must end
// as one uninterrupted pass would leave it, owner, group, mode and
// capabilities alike. The tree lives on a tmpfs in the test's own mount
// namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "glimra/proxy/test_process.h"
#include "lib/base/unique_fd.h"
#include "lib/testing/test_util.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using glimra_test::Child;

constexpr int kTop = 10, kDirs = 100, kEntries = 100;
// Users and groups alike: 1000 and 1001 swapped, 1002 to 1003, 1004 to
// 1005 to 1006 to 1004; 5 and 1003 stay.
const std::map<uint32_t, uint32_t> kMap = {{1000, 1001}, {1001, 1000}, {1002, 1003},
                                           {1004, 1005}, {1005, 1006}, {1006, 1004}};
constexpr char kMapText[] = "1000:1001;1001:1000;1002:1003;1004:1005;1005:1006;1006:1004";
constexpr uint32_t kIds[] = {1000, 1001, 1002, 1003, 1004, 1005, 1006, 5};
// Revision 2 capability set: effective, cap_net_raw permitted.
const std::string kCaps("\x01\0\0\x02\0\x20\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);

struct State {
  uint32_t uid, gid, mode;
  std::string caps;
  bool operator==(const State&) const = default;
};

std::ostream& operator<<(std::ostream& os, const State& s) {
  return os << s.uid << ":" << s.gid << ":0" << std::oct << s.mode << std::dec
            << (s.caps.empty() ? "" : " caps");
}

State StateOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {~0u, ~0u, 0, "missing"};
  char buf[64];
  ssize_t n = lgetxattr(path.c_str(), "security.capability", buf, sizeof(buf));
  return {st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode & 07777),
          n > 0 ? std::string(buf, n) : ""};
}

bool WrittenAt(const std::string& path, off_t at) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char slot[64];
  const ssize_t n = fd.valid() ? pread(fd.get(), slot, sizeof(slot), at) : -1;
  return n > 0 && std::any_of(slot, slot + n, [](char c) { return c != 0; });
}

uint32_t Mapped(uint32_t id) {
  auto it = kMap.find(id);
  return it == kMap.end() ? id : it->second;
}

void Own(const std::string& path, uint32_t uid, uint32_t gid, mode_t mode, bool is_link = false) {
  ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
  if (!is_link) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }
}

void MakeTree(const std::string& tree) {
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  Own(tree, 1000, 1001, 0755);
  int n = 0;
  auto id = [&](int k) { return kIds[k % 8]; };
  for (int t = 0; t < kTop; ++t) {
    const std::string top = tree + "/t" + std::to_string(t);
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    Own(top, id(t), id(t + 3), 02775);
    for (int d = 0; d < kDirs; ++d) {
      const std::string dir = top + "/d" + std::to_string(d);
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      Own(dir, id(d), id(d + 1), 0750);
      for (int i = 0; i < kEntries; ++i, ++n) {
        const std::string e = dir + "/e" + std::to_string(i);
        if (i % 10 == 9) {
          ASSERT_EQ(symlink("e0", e.c_str()), 0);
          Own(e, id(n), id(n / 8), 0, true);
          continue;
        }
        if (i == 8 && d % 10 == 0) {
          ASSERT_EQ(mkfifo(e.c_str(), 0600), 0);
          Own(e, id(n), id(n / 8), 0620);
          continue;
        }
        int fd = open(e.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << e;
        close(fd);
        const mode_t mode = i % 25 == 3 ? 04755 : i % 25 == 4 ? 02711 : i % 25 == 5 ? 06750 : 0644;
        Own(e, id(n), id(n / 8), mode);
        if (i % 33 == 7) {
          ASSERT_EQ(setxattr(e.c_str(), "security.capability", kCaps.data(), kCaps.size(), 0), 0);
        }
      }
    }
  }
  // A second name in another top directory for a file of one dir in five.
  for (int t = 0; t < kTop; ++t) {
    for (int d = 0; d < kDirs; d += 5) {
      const std::string file = tree + "/t" + std::to_string(t) + "/d" + std::to_string(d) + "/e3";
      const std::string other = tree + "/t" + std::to_string((t + 1) % kTop) + "/h" +
                                std::to_string(t) + "_" + std::to_string(d);
      ASSERT_EQ(link(file.c_str(), other.c_str()), 0) << other;
    }
  }
}

std::map<std::string, State> Snapshot(const std::string& tree) {
  std::map<std::string, State> all{{tree, StateOf(tree)}};
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    all.emplace(e.path().string(), StateOf(e.path().string()));
  }
  return all;
}

class TamselKillTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testing_util::IsRoot()) GTEST_SKIP() << "needs root";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no private mount namespace";
    }
    mnt_ = tmp_.File("mnt");
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
    ASSERT_EQ(mount("tamsel", mnt_.c_str(), "tmpfs", 0, "size=512m"), 0);
  }
  void TearDown() override {
    if (!mnt_.empty()) umount2(mnt_.c_str(), MNT_DETACH);
  }
  testing_util::TempDir tmp_;
  std::string mnt_;
};

TEST_F(TamselKillTest, KilledSwapRunsFinishAsOnePass) {
  const std::string tree = mnt_ + "/tree";
  MakeTree(tree);
  if (HasFatalFailure()) return;
  const std::map<std::string, State> before = Snapshot(tree);
  ASSERT_GT(before.size(), 100000u);
  std::map<std::string, State> want;
  size_t mapped = 0;
  for (const auto& [path, s] : before) {
    State w = s;
    w.uid = Mapped(s.uid);
    w.gid = Mapped(s.gid);
    mapped += w.uid != s.uid || w.gid != s.gid;
    want.emplace(path, w);
  }

  const std::string journal = mnt_ + "/journal";
  const std::vector<std::string> command = {testing_util::BinPath("Tamsel"),
                                            "-change",
                                            "-user",
                                            kMapText,
                                            "-group",
                                            kMapText,
                                            "-path",
                                            tree,
                                            "-journal",
                                            journal};
  // Kill points: when the journal has reached a random share of the records
  // a whole run writes, several times over, each run resuming the last.
  std::mt19937 rng(20261220);
  std::uniform_real_distribution<double> share(0.02, 0.9);
  int kills = 0;
  for (int round = 0; round < 4; ++round) {
    const off_t at = static_cast<off_t>(share(rng) * mapped * 64);
    Child run = Child::Start(command, tmp_.File("run" + std::to_string(round)));
    // The journal is written ahead in zeros: the point is reached when the
    // slot there holds something.
    while (run.Running() && !WrittenAt(journal, at)) std::this_thread::yield();
    if (!run.Running()) break;  // finished before the kill point
    // The destructor sends SIGKILL and reaps.
    { Child killed = std::move(run); }
    ++kills;
  }
  EXPECT_GE(kills, 2) << "runs ended before their kill points";
  Child last = Child::Start(command, tmp_.File("last"));
  ASSERT_EQ(last.Wait(std::chrono::seconds(40)), 0) << last.Err();

  size_t wrong = 0;
  for (const auto& [path, w] : want) {
    const State got = StateOf(path);
    if (got != w && ++wrong <= 10) ADD_FAILURE() << path << ": " << got << ", want " << w;
  }
  EXPECT_EQ(wrong, 0u) << "of " << want.size();

  // The journal marks the run finished: running it again changes nothing.
  Child again = Child::Start(command, tmp_.File("again"));
  ASSERT_EQ(again.Wait(std::chrono::seconds(20)), 0) << again.Err();
  EXPECT_NE(again.Err().find("finished already"), std::string::npos) << again.Err();
  EXPECT_EQ(StateOf(tree), want.at(tree));
}

}  // namespace
}  // namespace reliability
