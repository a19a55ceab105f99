#include "lib/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace lib {
namespace {

// Many callers at once: each piece runs exactly once, on a pool thread, and
// its caller returns only after it has run; no more threads than allowed.
TEST(WorkPoolTest, EveryPieceRunsOnceOnABoundedSetOfThreadsBeforeItsCallerGoesOn) {
  WorkPool& pool = *new WorkPool(3, 256 * 1024);  // a pool is never destroyed
  constexpr int kCallers = 16, kEach = 50;
  std::mutex mu;
  std::set<std::thread::id> workers;
  std::atomic<int> ran{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        bool done = false;
        std::thread::id on;
        pool.Run([&] {
          on = std::this_thread::get_id();
          done = true;
          ++ran;
        });
        ASSERT_TRUE(done);
        EXPECT_NE(on, std::this_thread::get_id());
        std::lock_guard<std::mutex> lock(mu);
        workers.insert(on);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ran.load(), kCallers * kEach);
  EXPECT_GE(workers.size(), 1u);
  EXPECT_LE(workers.size(), 3u);
}

}  // namespace
}  // namespace lib
