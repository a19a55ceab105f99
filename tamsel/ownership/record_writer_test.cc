#include "tamsel/ownership/record_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/testing/test_util.h"

namespace tamsel {
namespace {

// Records from many threads reach the descriptor whole and all of them,
// even when the buffer is flushed again and again.
TEST(RecordWriterTest, ConcurrentRecordsStayWhole) {
  testing_util::TempDir tmp;
  int fd = open(tmp.File("out").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 8;
  constexpr int kRecords = 2000;
  {
    RecordWriter w(fd, 100);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kRecords; ++i) {
          w.Append("<" + std::to_string(t) + ":" + std::to_string(i) + std::string(t * 7, '.') +
                   ">\n");
        }
      });
    }
    for (std::thread& th : threads) th.join();
  }  // the destructor writes what is left
  close(fd);
  std::istringstream in(testing_util::ReadFile(tmp.File("out")));
  std::map<int, int> next;  // per thread, records arrive in order
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "<%d:%d", &t, &i), 2) << line;
    ASSERT_EQ(line,
              "<" + std::to_string(t) + ":" + std::to_string(i) + std::string(t * 7, '.') + ">");
    EXPECT_EQ(i, next[t]++);
  }
  EXPECT_EQ(lines, kThreads * kRecords);
}

}  // namespace
}  // namespace tamsel
