#include "tamsel/ownership/walker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/test_util.h"
#include "tamsel/ownership/test_tree.h"

namespace tamsel {
namespace {

using testing_util::TempDir;
using testing_util::WriteFile;

// Remembers the order in which entries were handed over.
class Recorder : public Interface {
 public:
  base::Status Processed(const FileInfo& file, const Location& where) override {
    std::lock_guard<std::mutex> lock(mu_);
    order_[where.path()] = static_cast<int>(order_.size());
    names_[where.path()] = file.name;
    if (file.name == "fails") return base::Status::Error("refused " + where.path());
    return base::Status::Ok();
  }
  void Finish() override { finished_ = true; }

  std::mutex mu_;
  std::map<std::string, int> order_;
  std::map<std::string, std::string> names_;
  bool finished_ = false;
};

// Entries of one directory are handed over in byte order of their names,
// whether the first eight bytes settle it or not: names that are prefixes
// of others, that share their first eight bytes, and bytes past 0x7f.
TEST(WalkerTest, EntriesInNameByteOrder) {
  TempDir tmp;
  const std::vector<std::string> sorted = {
      "a",         "a-",       "aaaaaaa", "aaaaaaaa",          "aaaaaaaa0",
      "aaaaaaaa1", "aaaaaaab", "b",       "file0001x",         "file0001y",
      "z",         "\x7f",     "\x80",    "\xc3\xa9t\xc3\xa9", "\xff"};
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) WriteFile(tmp.path() + "/" + *it, "");
  Recorder r;
  Walker(tmp.path(), r, {.threads = 1});
  std::vector<std::string> got(sorted.size());
  for (const std::string& name : sorted) {
    const int index = r.order_[tmp.path() + "/" + name];
    ASSERT_LT(index, static_cast<int>(got.size())) << name;
    got[index] = name;
  }
  EXPECT_EQ(got, sorted);
}

// Every directory comes after everything below it, the start last, links
// are skipped and processor errors are logged without stopping the walk.
TEST(WalkerTest, DirectoriesAfterTheirContents) {
  TempDir tmp;
  const std::string top = tmp.path();
  std::vector<std::string> dirs = {"a", "a/b", "a/b/c", "d", "e"};
  for (const std::string& d : dirs) ASSERT_EQ(mkdir((top + "/" + d).c_str(), 0755), 0);
  for (const std::string& d : dirs) {
    for (int i = 0; i < 20; ++i) WriteFile(top + "/" + d + "/f" + std::to_string(i), "");
  }
  WriteFile(top + "/d/fails", "");
  ASSERT_EQ(symlink((top + "/a").c_str(), (top + "/e/tolink").c_str()), 0);

  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Recorder r;
    testing::internal::CaptureStderr();
    Walker(top + "//./", r, {.threads = threads});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err,
                testing::MatchesRegex(
                    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} refused .*/d/fails\n"));
    EXPECT_TRUE(r.finished_);
    EXPECT_EQ(r.order_.size(), 1 + dirs.size() + 20 * dirs.size() + 1);
    EXPECT_EQ(r.order_.count(top + "/e/tolink"), 0u);
    EXPECT_EQ(r.order_[top], static_cast<int>(r.order_.size()) - 1);
    EXPECT_EQ(r.names_[top], BaseOf(top));
    for (const auto& [path, index] : r.order_) {
      if (path == top) continue;
      std::string parent = DirOf(path);
      ASSERT_TRUE(r.order_.count(parent)) << path;
      EXPECT_LT(index, r.order_[parent]) << path;
    }
  }
}

// A directory swapped for a link after it was listed but before it is
// walked must not lead the walk out of the tree.
TEST(WalkerTest, LinkSwappedInIsNotFollowed) {
  TempDir tmp;
  const std::string top = tmp.File("top");
  const std::string outside = tmp.File("outside");
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  WriteFile(outside + "/secret", "");
  ASSERT_EQ(mkdir((top + "/b_dir").c_str(), 0755), 0);
  WriteFile(top + "/c_file", "");

  class Swapper : public Recorder {
   public:
    Swapper(std::string top, std::string outside)
        : top_(std::move(top)), out_(std::move(outside)) {}
    base::Status Processed(const FileInfo& file, const Location& where) override {
      if (file.name == "c_file") {
        // b_dir has been listed and queued by now; with one thread it is
        // walked only after this directory's own files.
        EXPECT_EQ(rmdir((top_ + "/b_dir").c_str()), 0);
        EXPECT_EQ(symlink(out_.c_str(), (top_ + "/b_dir").c_str()), 0);
      }
      return Recorder::Processed(file, where);
    }
    std::string top_, out_;
  } swapper(top, outside);

  testing::internal::CaptureStderr();
  Walker(top, swapper, {.threads = 1});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::HasSubstr("open " + top + "/b_dir: "));
  EXPECT_EQ(swapper.order_.count(top + "/b_dir/secret"), 0u);
  EXPECT_EQ(swapper.order_.count(top + "/b_dir"), 0u);
  EXPECT_EQ(swapper.order_.size(), 2u);  // c_file and the start
}

// Made level by level, so every top directory has a lower inode than every
// directory below: taken strictly in inode order, the walk would hold all
// 300 top directories open at once and run out of descriptors.
TEST(WalkerTest, WideTreeStaysWithinTheDescriptorLimit) {
  TempDir tmp;
  const std::string top = tmp.path();
  constexpr int kWide = 300;
  for (int i = 0; i < kWide; ++i)
    ASSERT_EQ(mkdir((top + "/t" + std::to_string(i)).c_str(), 0755), 0);
  for (int i = 0; i < kWide; ++i) {
    const std::string sub = top + "/t" + std::to_string(i) + "/s";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    WriteFile(sub + "/f", "");
  }
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Recorder r;
  testing::internal::CaptureStderr();
  const size_t errors = Walker(top, r, {.threads = 4});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(errors, 0u) << err;
  EXPECT_EQ(r.order_.size(), 1u + 3 * kWide);
}

TEST(WalkerTest, StartThatIsNoDirectoryIsStillProcessed) {
  TempDir tmp;
  WriteFile(tmp.File("file"), "");
  Recorder r;
  testing::internal::CaptureStderr();
  Walker(tmp.File("file"), r);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("Not a directory"));
  EXPECT_EQ(r.order_.size(), 1u);
  EXPECT_EQ(r.names_[tmp.File("file")], "file");
}

// Listings grouped up to the processor's entry count: every entry, each
// directory and the start included, is handed to Processed only after a
// Prepared call of the thread that prepared it, and one Prepared covers
// several listings.
class GroupRecorder : public Interface {
 public:
  explicit GroupRecorder(size_t group) : group_(group) {}
  base::Status Prepare(int dir_fd, std::span<FileInfo> entries, FileInfo* dir) override {
    (void)dir_fd;
    std::lock_guard<std::mutex> lock(mu_);
    for (const FileInfo& f : entries) pending_[std::this_thread::get_id()].push_back(f.ino);
    if (dir != nullptr) pending_[std::this_thread::get_id()].push_back(dir->ino);
    return base::Status::Ok();
  }
  base::Status Prepared() override {
    std::lock_guard<std::mutex> lock(mu_);
    for (ino_t ino : pending_[std::this_thread::get_id()]) covered_.insert(ino);
    pending_[std::this_thread::get_id()].clear();
    ++prepared_calls_;
    return base::Status::Ok();
  }
  size_t GroupEntries() const override { return group_; }
  base::Status Processed(const FileInfo& file, const Location& where) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++processed_;
    if (!covered_.count(file.ino)) uncovered_.push_back(where.path());
    return base::Status::Ok();
  }

  const size_t group_;
  std::mutex mu_;
  std::map<std::thread::id, std::vector<ino_t>> pending_;
  std::set<ino_t> covered_;
  std::vector<std::string> uncovered_;
  size_t prepared_calls_ = 0, processed_ = 0;
};

TEST(WalkerTest, GroupedListingsPreparedBeforeProcessed) {
  TempDir tmp;
  constexpr int kDirs = 40, kFiles = 10;
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = tmp.File("d" + std::to_string(d));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (int i = 0; i < kFiles; ++i) WriteFile(dir + "/f" + std::to_string(i), "");
  }
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    GroupRecorder r(100);
    Walker(tmp.path(), r, {.threads = threads});
    EXPECT_EQ(r.processed_, 1u + kDirs * (kFiles + 1));
    EXPECT_THAT(r.uncovered_, testing::IsEmpty());
    EXPECT_LT(r.prepared_calls_, kDirs / 4);
  }
}

}  // namespace
}  // namespace tamsel
