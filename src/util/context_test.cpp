#include "util/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <future>
#include <thread>
#include <vector>

namespace lodestash::util {
namespace {

TEST(Context, CancelReachesChildrenNotParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  auto [child2, c2] = WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(child2.Done());
  EXPECT_TRUE(Is(*child2.Err(), ErrCanceled));
}

TEST(Context, DeadlineWakesConditionWaitAndPoll) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  EXPECT_FALSE(ctx.Wait(cv, lk, [] { return false; }));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));

  auto [ctx2, cancel2] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  std::thread t([c = cancel2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  pollfd p{ctx2.WakeFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  t.join();
  EXPECT_TRUE(Is(*ctx2.Err(), ErrCanceled));
}

TEST(Context, ChildInheritsEarlierDeadline) {
  auto [p, c1] = WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  auto [child, c2] = WithTimeout(p, std::chrono::hours(1));
  EXPECT_EQ(child.Deadline(), p.Deadline());
  EXPECT_FALSE(child.SleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
}

// A waiter blocked on a condition nobody will notify wakes when its context
// ends: by cancel from another thread, and by its deadline. No slice of the
// wait is timed: without the notification these waits never return, and the
// test's own deadline (far longer) is what would end them.
TEST(Context, WaitWakesOnEndByNotification) {
  enum class End { Cancel, Deadline };
  for (End how : {End::Cancel, End::Deadline}) {
    SCOPED_TRACE(how == End::Cancel ? "cancel" : "deadline");
    auto [ctx, cancel] = how == End::Cancel
                             ? WithCancel(Context::Background())
                             : WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    std::mutex m;
    std::condition_variable_any cv;
    bool waiting = false;
    std::optional<bool> result;
    std::thread waiter([&, ctx = ctx] {
      std::unique_lock lk(m);
      waiting = true;
      cv.notify_all();
      result = ctx.Wait(cv, lk, [] { return false; });
      cv.notify_all();
    });
    {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return waiting; });
    }
    if (how == End::Cancel) cancel();
    {
      // Waits on the test's side without the context, so only the waiter's
      // own wakeup can end this.
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return result.has_value(); });
    }
    waiter.join();
    EXPECT_FALSE(*result);
    ASSERT_TRUE(ctx.Err());
    EXPECT_TRUE(Is(*ctx.Err(), how == End::Cancel ? ErrCanceled : ErrDeadlineExceeded));
    cancel();
  }
}

// Cancelling races with going to sleep: every round cancels at a different
// moment relative to the waiter's predicate check. A lost notification would
// leave that waiter asleep; the watchdog then wakes it (after 30 s) and the
// round fails instead of hanging.
TEST(Context, CancelNeverLostAgainstAStartingWait) {
  std::mutex m;
  std::condition_variable_any cv;
  bool lost = false, finished = false;
  std::thread watchdog([&] {
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return finished; })) lost = true;
    cv.notify_all();
  });
  for (int round = 0; round < 5000 && !lost; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([c = cancel] { c(); });
    {
      std::unique_lock lk(m);
      EXPECT_FALSE(ctx.Wait(cv, lk, [&] { return lost; }));
    }
    canceller.join();
    ASSERT_FALSE(lost) << "round " << round << " missed its cancel";
  }
  {
    std::lock_guard lk(m);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
}

TEST(Context, SleepForEndsOnCancelAndRunsItsLength) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] { c(); });
  EXPECT_FALSE(ctx.SleepFor(std::chrono::hours(1)));
  t.join();
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));

  auto [live, stop] = WithCancel(Context::Background());
  auto start = Clock::now();
  EXPECT_TRUE(live.SleepFor(std::chrono::milliseconds(20)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
  stop();
}

// The deadline timer forgets a context that ended another way or was dropped,
// so contexts with long deadlines that finish early do not accumulate.
TEST(Context, DeadlineTimerForgetsEndedContexts) {
  const size_t base = PendingDeadlinesForTest();
  auto [parent, cancelParent] = WithCancel(Context::Background());
  std::vector<std::pair<Context, CancelFunc>> live;
  for (int i = 0; i < 1000; ++i) live.push_back(WithTimeout(Context::Background(), std::chrono::hours(1)));
  for (int i = 0; i < 1000; ++i) live.push_back(WithTimeout(parent, std::chrono::hours(1)));
  EXPECT_EQ(PendingDeadlinesForTest(), base + 2000);

  for (int i = 0; i < 1000; ++i) live[i].second();  // cancelled one by one
  EXPECT_EQ(PendingDeadlinesForTest(), base + 1000);
  cancelParent();  // the rest end with their parent
  EXPECT_EQ(PendingDeadlinesForTest(), base);
  live.clear();

  // Dropped without a cancel.
  for (int i = 0; i < 1000; ++i) (void)WithTimeout(Context::Background(), std::chrono::hours(1));
  EXPECT_EQ(PendingDeadlinesForTest(), base);

  // A deadline that fires takes its entry out too.
  auto [soon, cancelSoon] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  soon.Wait(cv, lk, [] { return false; });
  EXPECT_EQ(PendingDeadlinesForTest(), base);
}

// On a busy machine the deadline timer thread can run late; a context whose
// deadline has passed must still answer Done() and ErrDeadlineExceeded, or a
// wait that timed out at the deadline looks like a failure of its own.
TEST(Context, PassedDeadlineCountsBeforeTheTimerFiresIt) {
  // Hold the timer thread: ending `first` runs its stop callbacks there.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { (*this)(); }  // a failed assertion must not leave the timer held
  } releaseTimer{release};
  std::promise<void> timerHeld;
  auto [first, cancelFirst] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  std::stop_callback hold(first.Token(), [&] {
    timerHeld.set_value();
    released.wait();
  });
  timerHeld.get_future().wait();

  auto [second, cancelSecond] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  auto [child, cancelChild] = WithCancel(second);
  while (Clock::now() < *second.Deadline()) std::this_thread::yield();
  EXPECT_TRUE(second.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(second.Err().has_value() && second.Err()->Is(ErrDeadlineExceeded));
  EXPECT_EQ(second.PollTimeoutMs(), 0);

  // Once the timer runs again the waiters are woken as usual.
  releaseTimer();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  EXPECT_FALSE(child.Wait(cv, lk, [] { return false; }));
  cancelFirst();
  cancelSecond();
  cancelChild();
}

}  // namespace
}  // namespace lodestash::util
