#include "lib/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/test_util.h"

namespace {

using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WaitUntil;

const char* const kStamp = R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\] )";

// Points the logger's console at a file so a test can read it back.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    console_path_ = tmp_.File("console");
    console_fd_ = open(console_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(console_fd_, 0);
    lib::LogSetConsoleFdForTest(console_fd_);
  }
  void TearDown() override {
    lib::LogSetFlushDelay(std::chrono::milliseconds(0));
    lib::LogInit(lib::kLogTimeFormat, "", false);
    lib::LogSetConsoleFdForTest(1);
    close(console_fd_);
  }
  std::string Console() const { return ReadFile(console_path_); }

  TempDir tmp_;
  std::string console_path_;
  int console_fd_ = -1;
};

void ExpectMatch(const std::string& text, const std::string& pattern) {
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << "text: " << text;
}

TEST_F(LogTest, FileWithConsoleCopy) {
  std::string file = tmp_.File("app.log");
  lib::LogInit(lib::kLogTimeFormat, file, true);
  lib::LogWrite("первая");
  lib::LogWrite("ends with lf\n");
  ExpectMatch(ReadFile(file), std::string(kStamp) + "первая\n" + kStamp + "ends with lf\n\n");
  ExpectMatch(Console(), std::string("\r") + kStamp + "первая\n\r" + kStamp + "ends with lf\n\n");
}

TEST_F(LogTest, ConsoleOnlyModes) {
  lib::LogInit(lib::kLogTimeFormat, "", false);
  lib::LogWrite("once");
  ExpectMatch(Console(), std::string(kStamp) + "once\n");
  lib::LogInit(lib::kLogTimeFormat, "", true);
  lib::LogWrite("twice");
  ExpectMatch(Console(),
              std::string(kStamp) + "once\n\r" + kStamp + "twice\n" + kStamp + "twice\n");
}

TEST_F(LogTest, ReopenAppendsAndCreatesWithOpenMode) {
  std::string file = tmp_.File("app.log");
  mode_t old = umask(0);
  lib::LogInit(lib::kLogTimeFormat, file, false);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  lib::LogWrite("run 1");
  lib::LogInit(lib::kLogTimeFormat, file, false);
  lib::LogWrite("run 2");
  ExpectMatch(ReadFile(file), std::string(kStamp) + "run 1\n" + kStamp + "run 2\n");
  EXPECT_EQ(Console(), "");
}

TEST_F(LogTest, UnopenableFileFallsBackToConsoleWithoutCopy) {
  std::string file = tmp_.File("no/such/dir/app.log");
  lib::LogInit(lib::kLogTimeFormat, file, true);
  lib::LogWrite("after");
  ExpectMatch(Console(), std::string(kStamp) + "Немогу создать файл \\(" + file +
                             "\\) для логов: open " + file +
                             ": No such file or directory\tВывод логов только в консоль!\n" +
                             kStamp + "after\n");
}

TEST_F(LogTest, ConcurrentEntriesNeverInterleave) {
  // At once, and kept for a while by the writer thread.
  for (int delay_ms : {0, 5}) {
    std::string file = tmp_.File("app" + std::to_string(delay_ms) + ".log");
    ASSERT_EQ(ftruncate(console_fd_, 0), 0);
    ASSERT_EQ(lseek(console_fd_, 0, SEEK_SET), 0);
    lib::LogInit(lib::kLogTimeFormat, file, true);
    lib::LogSetFlushDelay(std::chrono::milliseconds(delay_ms));
    constexpr int kThreads = 16, kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        std::string body(300, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) lib::LogWrite(body);
      });
    }
    for (auto& th : threads) th.join();
    lib::LogFlush();
    for (const std::string& path : {file, console_path_}) {
      std::istringstream in(ReadFile(path));
      std::string line;
      int lines = 0;
      std::regex one(std::string("\r?") + kStamp + "([a-p])\\1{299}");
      while (std::getline(in, line)) {
        ++lines;
        ASSERT_TRUE(std::regex_match(line, one)) << path << ": " << line.substr(0, 80);
      }
      EXPECT_EQ(lines, kThreads * kPerThread) << path << " delay " << delay_ms;
    }
  }
}

TEST_F(LogTest, DelayedEntriesWaitForFlushFullBufferOrDelay) {
  std::string file = tmp_.File("app.log");
  lib::LogInit(lib::kLogTimeFormat, file, true);
  lib::LogSetFlushDelay(std::chrono::hours(1));
  lib::LogWrite("kept");
  EXPECT_EQ(ReadFile(file), "");
  lib::LogFlush();
  ExpectMatch(ReadFile(file), std::string(kStamp) + "kept\n");
  ExpectMatch(Console(), std::string("\r") + kStamp + "kept\n");

  // 64 KiB kept are written without waiting out the delay.
  lib::LogInit(lib::kLogTimeFormat, file, false);
  const std::string body(1000, 'x');
  for (int i = 0; i < 70; ++i) lib::LogWrite(body);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(file).size() > 64 * 1024; }));

  // A short delay needs nobody to flush.
  lib::LogSetFlushDelay(std::chrono::milliseconds(10));
  lib::LogWrite("soon");
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(file).find("] soon\n") != std::string::npos; }));
  std::istringstream in(ReadFile(file));
  int bodies = 0;
  for (std::string line; std::getline(in, line);) bodies += line.ends_with(body);
  EXPECT_EQ(bodies, 70);
}

// One call, many entries: the same entries as one LogWrite each, in order,
// also past the size at which kept entries are written in parts, and in the
// console copy.
TEST_F(LogTest, WriteEachMakesOneEntryPerText) {
  std::string file = tmp_.File("app.log");
  lib::LogInit(lib::kLogTimeFormat, file, true);
  lib::LogSetFlushDelay(std::chrono::hours(1));
  std::vector<std::string> texts = {"", "ends with lf\n"};
  for (int i = 0; i < 1000; ++i) texts.push_back(std::to_string(i) + std::string(100, 'x'));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  lib::LogWriteEach("Отправляю n => ", views);
  lib::LogFlush();
  std::string want;
  for (const std::string& t : texts) want += "Отправляю n => " + t + "\n";
  const std::regex stamp(std::string("\r?") + kStamp);
  EXPECT_EQ(std::regex_replace(ReadFile(file), stamp, ""), want);
  EXPECT_EQ(std::regex_replace(Console(), stamp, ""), want);
}

// The time prefix is kept for the second it was made in: an entry after the
// clock has moved on carries the new time, and a new layout applies at once.
TEST_F(LogTest, StampFollowsTheClockAndTheLayout) {
  std::string file = tmp_.File("app.log");
  lib::LogInit(lib::kLogTimeFormat, file, false);
  lib::LogWrite("a");
  lib::LogInit("<%s> ", file, false);  // seconds since the epoch
  const std::time_t t0 = std::time(nullptr);
  lib::LogWrite("b");
  const std::time_t t1 = std::time(nullptr);
  ASSERT_TRUE(WaitUntil([&] { return std::time(nullptr) > t1; }));
  const std::time_t t2 = std::time(nullptr);
  lib::LogWrite("c");
  const std::time_t t3 = std::time(nullptr);
  std::string log = ReadFile(file);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(log, m, std::regex(std::string(kStamp) + "a\n<(\\d+)> b\n<(\\d+)> c\n")))
      << log;
  const std::time_t b = std::stoll(m[1]), c = std::stoll(m[2]);
  EXPECT_TRUE(t0 <= b && b <= t1) << b;
  EXPECT_TRUE(t2 <= c && c <= t3) << c;
}

TEST(LogFatalTest, WritesKeptEntriesAndItsOwnOnceAndExitsWithOne) {
  // The child starts the logger's writer thread, which the thread sanitizer
  // refuses in a fork of a process whose writer already runs: like every
  // test under CTest, this one has a process of its own.
  TempDir tmp;
  std::string file = tmp.File("fatal.log");
  EXPECT_EXIT(
      {
        lib::LogInit(lib::kLogTimeFormat, file, false);
        lib::LogSetFlushDelay(std::chrono::hours(1));
        lib::LogWrite("kept");
        lib::LogFatal("boom\n");
      },
      testing::ExitedWithCode(1), "");
  ExpectMatch(ReadFile(file), std::string(kStamp) + "kept\n" + kStamp + "boom\n");
}

}  // namespace
