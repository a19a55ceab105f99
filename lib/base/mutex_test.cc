#include "lib/base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

class Counter {
 public:
  void Add() EXCLUDES(mu_) {
    MutexLock l(&mu_);
    ++n_;
    cv_.SignalAll();
  }
  // Waits until the count reaches `n`; false if it does not within `limit`.
  bool WaitFor(int n, std::chrono::milliseconds limit) EXCLUDES(mu_) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock l(&mu_);
    while (n_ < n) {
      if (!cv_.WaitUntil(deadline)) return n_ >= n;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  int n_ GUARDED_BY(mu_) = 0;
};

TEST(MutexTest, GuardsStateAcrossThreadsAndWakesWaiters) {
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) c.Add();
    });
  }
  EXPECT_TRUE(c.WaitFor(4000, 60s));
  for (auto& t : threads) t.join();
  // Nothing more comes: the wait times out.
  EXPECT_FALSE(c.WaitFor(4001, 10ms));
}

TEST(MutexTest, WaitForReportsTimeoutAndTryLockFailsWhenHeld) {
  Mutex mu;
  CondVar cv(&mu);
  {
    MutexLock l(&mu);
    EXPECT_FALSE(cv.WaitFor(1ms));
  }
  mu.Lock();
  bool other = true;
  std::thread([&] {
    other = false;
    if (mu.TryLock()) {
      other = true;
      mu.Unlock();
    }
  }).join();
  mu.Unlock();
  EXPECT_FALSE(other);
}

}  // namespace
}  // namespace base
