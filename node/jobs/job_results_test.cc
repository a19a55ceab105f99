#include "node/jobs/job_results.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "lib/testing/test_util.h"

namespace node {
namespace {

using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

TEST(GetCode, DigitsWhereverTheyStand) {
  const std::pair<std::string, int64_t> cases[] = {
      {"0\n", 0},
      {"exit code: 2", 2},
      {"-1", 1},
      {"12 34", 1234},
      {"", 1},
      {"none", 1},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 1},
      {"99999999999999999999999", 1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(GetCode(text), want) << text;
}

TEST(UndeliveredJobs, OnlyJobsWithoutSendedMark) {
  TempDir dir;
  for (const char* f : {"a.job", "a.log", "a.res", "a.sended", "b.job", "b.log", "b.res", "noext",
                        "c.tar.gz", ".hidden"}) {
    WriteFile(dir.File(f), "");
  }
  std::filesystem::create_directory(dir.File("d.sub"));
  base::Status err;
  EXPECT_EQ(UndeliveredJobs(dir.path(), &err), (std::set<std::string>{"b", "noext", "c.tar", "d"}));
  EXPECT_TRUE(err.ok());

  EXPECT_TRUE(UndeliveredJobs(dir.File("missing"), &err).empty());
  EXPECT_FALSE(err.ok());
}

TEST(CreateMarker, EmptiesAndUsesMode0666BeforeUmask) {
  TempDir dir;
  WriteFile(dir.File("x.sended"), "old");
  mode_t old = umask(0);
  ASSERT_TRUE(CreateMarker(dir.File("x.sended")).ok());
  ASSERT_TRUE(CreateMarker(dir.File("y.finished")).ok());
  umask(old);
  EXPECT_EQ(ReadFile(dir.File("x.sended")), "");
  struct stat st;
  ASSERT_EQ(stat(dir.File("y.finished").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_FALSE(CreateMarker(dir.File("no/such/dir")).ok());
}

TEST(RunningReport, TicksUntilStopAndStopWaitsForTheTick) {
  std::atomic<int> ticks{0};
  std::atomic<bool> in_tick{false};
  RunningReport report(std::chrono::milliseconds(20), [&] {
    in_tick = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++ticks;
    in_tick = false;
  });
  ASSERT_TRUE(testing_util::WaitUntil([&] { return ticks >= 2 && in_tick; }));
  report.Stop();
  EXPECT_FALSE(in_tick);
  int after = ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(ticks, after);
}

}  // namespace
}  // namespace node
