// Tamsel re-owning a tree that changes under it: directories removed and
// entries swapped for symbolic links that point out of the tree while the
// walk runs. The walk must go on to its end, log each failure as one dated
// line, re-own what stayed in place, and never touch what a link points to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "glimra/proxy/test_process.h"
#include "lib/testing/test_util.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using glimra_test::Child;

constexpr uid_t kOld = 4242, kNew = 5151;
constexpr int kDirs = 120, kFiles = 40;

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

void MakeOwned(const std::string& path, mode_t mode, bool dir) {
  if (dir) {
    fs::create_directories(path);
  } else {
    testing_util::WriteFile(path, "x");
  }
  ASSERT_EQ(lchown(path.c_str(), kOld, kOld), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

TEST(TamselWalkFaultTest, RemovedDirectoriesAndSwappedInLinksDuringTheWalk) {
  if (!testing_util::IsRoot()) GTEST_SKIP() << "re-owning needs root";
  testing_util::TempDir dir;
  // What the links point at: must keep its owner and mode through every run.
  const std::string outside = dir.File("outside");
  MakeOwned(outside, 0750, true);
  MakeOwned(outside + "/secret", 0640, false);

  long errors = 0, runs_with_errors = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string tree = dir.File("tree" + std::to_string(round));
    MakeOwned(tree, 0755, true);
    for (int d = 0; d < kDirs; ++d) {
      const std::string sub = tree + "/d" + std::to_string(d);
      MakeOwned(sub, 0755, true);
      MakeOwned(sub + "/inner", 0755, true);
      for (int f = 0; f < kFiles; ++f) MakeOwned(sub + "/f" + std::to_string(f), 0644, false);
    }

    // Odd directories are changed under the walk; even ones stay as made.
    std::atomic<bool> started{false};
    std::thread mutator([&] {
      std::mt19937 rng(static_cast<unsigned>(round));
      std::vector<int> victims;
      for (int d = 1; d < kDirs; d += 2) victims.push_back(d);
      std::shuffle(victims.begin(), victims.end(), rng);
      started = true;
      std::error_code ec;
      for (int d : victims) {
        const std::string sub = tree + "/d" + std::to_string(d);
        switch (d % 3) {
          case 0:  // a directory removed
            fs::remove_all(sub, ec);
            break;
          case 1:  // a directory swapped for a link out of the tree
            fs::rename(sub, sub + ".away", ec);
            fs::create_directory_symlink(outside, sub, ec);
            break;
          default:  // files swapped for links, and a subdirectory too
            for (int f = 0; f < kFiles; f += 2) {
              const std::string file = sub + "/f" + std::to_string(f);
              fs::remove(file, ec);
              fs::create_symlink(outside + "/secret", file, ec);
            }
            fs::remove_all(sub + "/inner", ec);
            fs::create_directory_symlink(outside, sub + "/inner", ec);
        }
      }
    });
    while (!started) std::this_thread::yield();
    Child tamsel = Child::Start({testing_util::BinPath("Tamsel"), "-change", "-path", tree, "-user",
                                 std::to_string(kOld) + ":" + std::to_string(kNew)},
                                dir.File("tamsel" + std::to_string(round)));
    const int status = tamsel.Wait(std::chrono::seconds(40));
    mutator.join();
    // Entries that vanished or turned into links are failures to report.
    ASSERT_EQ(status, tamsel.Err().empty() ? 0 : 1) << tamsel.Err();

    // The link targets were never re-owned.
    EXPECT_EQ(OwnerOf(outside), kOld);
    EXPECT_EQ(OwnerOf(outside + "/secret"), kOld);
    // The walk went on past every failure: the untouched half is re-owned.
    for (int d = 0; d < kDirs; d += 2) {
      const std::string sub = tree + "/d" + std::to_string(d);
      ASSERT_EQ(OwnerOf(sub), kNew) << sub;
      ASSERT_EQ(OwnerOf(sub + "/inner"), kNew) << sub;
      for (int f = 0; f < kFiles; ++f) ASSERT_EQ(OwnerOf(sub + "/f" + std::to_string(f)), kNew);
    }
    // Every failure is one dated line, and nothing else reaches the error stream.
    std::istringstream err(tamsel.Err());
    const std::regex dated(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S.*)");
    int here = 0;
    for (std::string line; std::getline(err, line);) {
      EXPECT_TRUE(std::regex_match(line, dated)) << line;
      ++here;
    }
    errors += here;
    runs_with_errors += here > 0;
  }
  struct stat st {};
  ASSERT_EQ(stat((outside + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::printf("walk errors logged: %ld in %ld of 4 runs\n", errors, runs_with_errors);
}

}  // namespace
}  // namespace reliability
