#include "util/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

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

}  // namespace
}  // namespace lodestash::util
