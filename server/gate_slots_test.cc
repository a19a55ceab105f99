#include "server/gate_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/testing/test_util.h"

namespace {

using testing_util::WaitUntil;

TEST(GateSlotsTest, WaitersGetSlotsInTheOrderTheyAskedAndNeverMoreThanTheBound) {
  // One slot, so that the order of the grants is the order of the records.
  server::GateSlots slots(1);
  slots.Acquire();
  std::mutex order_mu;
  std::vector<int> order;
  std::atomic<int> running{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      server::GateSlots::Hold hold(slots);
      int now = ++running;
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      {
        std::lock_guard<std::mutex> l(order_mu);
        order.push_back(i);
      }
      --running;
    });
    // Queued before the next one asks.
    ASSERT_TRUE(WaitUntil([&] { return slots.WaitingForTest() == static_cast<size_t>(i + 1); }));
  }
  slots.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(slots.InUseForTest(), 0u);
}

TEST(GateSlotsTest, RaisingTheBoundLetsWaitersIn) {
  server::GateSlots slots(1);
  slots.Acquire();
  std::atomic<int> in{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      slots.Acquire();
      ++in;
    });
  ASSERT_TRUE(WaitUntil([&] { return slots.WaitingForTest() == 3; }));
  slots.SetLimit(3);
  EXPECT_TRUE(WaitUntil([&] { return in == 2; }));
  EXPECT_EQ(slots.WaitingForTest(), 1u);
  slots.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(slots.InUseForTest(), 3u);
}

}  // namespace
