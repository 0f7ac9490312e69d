#include "util/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace lodestash::util {
namespace {

TEST(Semaphore, AWaiterGetsTheSlotAHolderGivesBack) {
  Semaphore sem(2);
  auto holder = std::make_unique<SemaphoreSlot>(sem, Context::Background());
  SemaphoreSlot other(sem, Context::Background());
  ASSERT_TRUE(holder->Held() && other.Held());

  std::promise<void> waiting;
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    waiting.set_value();
    SemaphoreSlot third(sem, Context::Background());
    got = third.Held();
  });
  waiting.get_future().wait();
  EXPECT_FALSE(got);  // nothing given back yet, whatever the waiter has done so far
  holder.reset();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(Semaphore, AnEndedContextTakesNothing) {
  Semaphore sem(1);
  {
    SemaphoreSlot held(sem, Context::Background());
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
    SemaphoreSlot late(sem, ctx);
    EXPECT_FALSE(late.Held());
    cancel();
  }
  // The failed wait took nothing: the one slot is free again.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  EXPECT_EQ(sem.Acquire(ctx), 1u);
  cancel();
}

// Weighted: amounts that fit go ahead, even past a larger one that waits;
// an amount over the whole semaphore runs once nothing else is held.
TEST(Semaphore, AmountsThatFitGoAheadAndAnOversizeOneRunsAlone) {
  Semaphore sem(100);
  auto first = std::make_unique<SemaphoreSlot>(sem, Context::Background(), 60);
  ASSERT_TRUE(first->Held());

  std::promise<void> bigWaiting;
  std::atomic<bool> bigGot{false};
  std::thread big([&] {
    bigWaiting.set_value();
    SemaphoreSlot s(sem, Context::Background(), 1000);
    bigGot = s.Held();
    EXPECT_EQ(sem.Free(), 0u);  // it holds everything
  });
  bigWaiting.get_future().wait();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    SemaphoreSlot small(sem, ctx, 40);  // fits beside the first
    EXPECT_TRUE(small.Held());
    cancel();
  }
  EXPECT_FALSE(bigGot);
  first.reset();
  big.join();
  EXPECT_TRUE(bigGot);
  EXPECT_EQ(sem.Free(), 100u);
}

}  // namespace
}  // namespace lodestash::util
