#include "p2p/host/handler_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/testing/eventually.h"
#include "util/testing/wait_limit.h"

namespace lodestash::p2p {
namespace {

using namespace std::chrono_literals;

// Shared counters the tasks report to, and a gate that holds them until the
// test opens it. Waits end on the event; kWaitLimit is only an upper bound.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool open = false;

  // A task that counts itself running, waits for the gate, then counts done.
  std::function<void()> Held() {
    return [this] {
      std::unique_lock l(mu);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(l, [&] { return open; });
      --running;
      ++done;
      cv.notify_all();
    };
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, util::testing::kWaitLimit, pred);
  }
};

TEST(HandlerPool, BurstRunsConcurrentlyUpToTheMaximum) {
  constexpr int kMax = 8, kBurst = 40;
  HandlerPool pool(kMax, kBurst);
  Board b;
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(pool.Submit(b.Held())) << i;
  // Every thread the maximum allows was started for the queued tasks...
  ASSERT_TRUE(b.WaitFor([&] { return b.running == kMax; })) << "running " << b.running;
  b.Open();
  // ...and the queued rest ran as threads came free.
  ASSERT_TRUE(b.WaitFor([&] { return b.done == kBurst; })) << "done " << b.done;
  EXPECT_EQ(b.peak, kMax);
  EXPECT_TRUE(pool.Stop(util::testing::kWaitLimit));
}

TEST(HandlerPool, SaturationRefusesThenRecovers) {
  HandlerPool pool(2, 3);
  Board b;
  int accepted = 0;
  for (int i = 0; i < 20; ++i) accepted += pool.Submit(b.Held()) ? 1 : 0;
  EXPECT_EQ(accepted, 5);  // two running, three waiting
  ASSERT_TRUE(b.WaitFor([&] { return b.running == 2; }));
  b.Open();
  ASSERT_TRUE(b.WaitFor([&] { return b.done == 5; }));

  // The burst is over: an honest task is taken and runs.
  ASSERT_TRUE(pool.Submit(b.Held()));
  ASSERT_TRUE(b.WaitFor([&] { return b.done == 6; }));
  EXPECT_TRUE(pool.Stop(util::testing::kWaitLimit));
  EXPECT_FALSE(pool.Submit(b.Held()));
}

TEST(HandlerPool, ThrowingTaskIsLoggedAndThePoolGoesOn) {
  std::mutex logMu;
  std::vector<std::string> lines;
  util::Log log([&](std::string_view l) {
    std::lock_guard g(logMu);
    lines.emplace_back(l);
  });
  HandlerPool pool(1, 10, log);  // one thread: the task after the throws runs on it
  Board b;
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Submit([] { throw 7; }));
  b.Open();
  ASSERT_TRUE(pool.Submit(b.Held()));
  ASSERT_TRUE(b.WaitFor([&] { return b.done == 1; }));
  EXPECT_TRUE(pool.Stop(util::testing::kWaitLimit));
  std::lock_guard g(logMu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "p2p: handler task threw: boom");
  EXPECT_EQ(lines[1], "p2p: handler task threw a non-standard exception");
}

// Stop called by a task waits for the other running tasks but not for its
// own; a task may even destroy the pool it runs on.
TEST(HandlerPool, StopFromInsideATask) {
  // A long queue: only stopping makes Submit refuse below.
  auto pool = std::make_unique<HandlerPool>(4, 100000);
  Board b;
  ASSERT_TRUE(pool->Submit(b.Held()));
  ASSERT_TRUE(b.WaitFor([&] { return b.running == 1; }));

  std::optional<bool> stopped;
  bool stopping = false;
  ASSERT_TRUE(pool->Submit([&] {
    {
      std::lock_guard l(b.mu);
      stopping = true;
      b.cv.notify_all();
    }
    bool r = pool->Stop(util::testing::kWaitLimit);
    std::lock_guard l(b.mu);
    stopped = r;
    b.cv.notify_all();
  }));
  ASSERT_TRUE(b.WaitFor([&] { return stopping; }));
  // Stop refuses new tasks before it starts waiting: once a task is refused,
  // the other task may finish.
  EXPECT_TRUE(util::testing::Eventually([&] { return !pool->Submit([] {}); }));
  b.Open();
  ASSERT_TRUE(b.WaitFor([&] { return stopped.has_value(); }));
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(b.done, 1);

  // A task that destroys its own pool: its thread goes on using the pool's
  // shared state, which outlives the object.
  pool = std::make_unique<HandlerPool>(2, 2);
  bool after = false;
  ASSERT_TRUE(pool->Submit([&] {
    pool.reset();
    std::lock_guard l(b.mu);
    after = true;
    b.cv.notify_all();
  }));
  ASSERT_TRUE(b.WaitFor([&] { return after; }));
}

TEST(HandlerPool, StopWaitIsBounded) {
  HandlerPool pool(2, 2);
  Board b;
  ASSERT_TRUE(pool.Submit(b.Held()));
  ASSERT_TRUE(pool.Submit(b.Held()));  // queued behind nothing: a second thread
  ASSERT_TRUE(b.WaitFor([&] { return b.running == 2; }));
  // The tasks are held until after Stop returns, so Stop can only give up.
  EXPECT_FALSE(pool.Stop(50ms));
  b.Open();
  ASSERT_TRUE(b.WaitFor([&] { return b.done == 2; }));
  EXPECT_TRUE(pool.Stop(util::testing::kWaitLimit));  // a later call waits for them again
}

}  // namespace
}  // namespace lodestash::p2p
