#include "lib/base/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/testing/test_util.h"

namespace base {
namespace {

TEST(ReadFileTest, ReadsWholeFilesAndRefusesWhatIsNotOne) {
  testing_util::TempDir dir;
  std::string big(100000, 'x');
  big[77777] = '\0';
  ASSERT_TRUE(WriteFileAtomic(dir.File("big"), big).ok());
  auto r = ReadFile(dir.File("big"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, big);
  // Size 0 in stat, content on read.
  auto proc = ReadFile("/proc/self/stat");
  ASSERT_TRUE(proc.ok());
  EXPECT_FALSE(proc->empty());

  auto limited = ReadFile(dir.File("big"), 1000);
  EXPECT_EQ(limited.status().code(), StatusCode::kInvalid);

  auto missing = ReadFile(dir.File("none"));
  EXPECT_EQ(missing.status().code(), StatusCode::kNotFound);
  EXPECT_EQ(missing.status().message(), "open " + dir.File("none") + ": No such file or directory");

  auto is_dir = ReadFile(dir.path());
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.status().message(), "read " + dir.path() + ": Is a directory");
}

TEST(WriteFileAtomicTest, ReplacesContentAndLeavesNoTemporary) {
  testing_util::TempDir dir;
  std::string path = dir.File("f");
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600).ok());
  EXPECT_EQ(ReadFile(path).value(), "new");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ListDirectory(dir.path()).value(), std::vector<std::string>{"f"});
  // A directory in the way: the error comes back and no temporary stays.
  ASSERT_EQ(::mkdir(dir.File("d").c_str(), 0700), 0);
  EXPECT_FALSE(WriteFileAtomic(dir.File("d"), "x").ok());
  EXPECT_EQ(ListDirectory(dir.path()).value(), (std::vector<std::string>{"d", "f"}));
}

TEST(ListDirectoryTest, SortedNamesWithoutDotEntries) {
  testing_util::TempDir dir;
  for (const char* name : {"b", "a", ".hidden"}) {
    ASSERT_TRUE(WriteFileAtomic(dir.File(name), "").ok());
  }
  EXPECT_EQ(ListDirectory(dir.path()).value(), (std::vector<std::string>{".hidden", "a", "b"}));
  EXPECT_EQ(ListDirectory(dir.File("none")).status().code(), StatusCode::kNotFound);
  EXPECT_EQ(ListDirectory(dir.File("a")).status().code(), StatusCode::kNotFound);  // ENOTDIR
}

}  // namespace
}  // namespace base
