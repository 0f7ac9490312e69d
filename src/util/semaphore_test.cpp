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
  EXPECT_TRUE(sem.Acquire(ctx));
  cancel();
}

}  // namespace
}  // namespace lodestash::util
