#include "util/sync_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "util/testing/eventually.h"

namespace lodestash::util {
namespace {

using testing::Eventually;

// Each caller "writes" (takes the next write number) and then syncs; a flush
// notes the last write it covers when it begins. Every caller must return
// only after a flush that covers its write, and callers that pile up behind
// a slow flush must share the next one.
TEST(SyncGroup, CallersThatArriveDuringAFlushShareTheNext) {
  std::mutex mu;
  uint64_t written = 0;
  std::vector<uint64_t> covered;  // per finished flush: the last write it covers
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> firstRunning{false};
  SyncGroup group([&]() -> Status {
    uint64_t upTo;
    {
      std::lock_guard lock(mu);
      upTo = written;
    }
    if (!firstRunning.exchange(true)) released.wait();
    std::lock_guard lock(mu);
    covered.push_back(upTo);
    return Ok();
  });
  auto writeAndSync = [&] {
    uint64_t mine;
    {
      std::lock_guard lock(mu);
      mine = ++written;
    }
    EXPECT_TRUE(group.Sync().ok());
    std::lock_guard lock(mu);
    bool ok = false;
    for (uint64_t c : covered) ok = ok || c >= mine;
    EXPECT_TRUE(ok) << "write " << mine << " answered before a flush covered it";
  };

  std::vector<std::thread> threads;
  threads.emplace_back(writeAndSync);
  ASSERT_TRUE(Eventually([&] { return firstRunning.load(); }));
  constexpr int kLate = 7;
  std::atomic<int> entered{0};
  for (int i = 0; i < kLate; ++i) {
    threads.emplace_back([&] {
      ++entered;
      writeAndSync();
    });
  }
  ASSERT_TRUE(Eventually([&] { return entered.load() == kLate; }));
  release.set_value();
  for (auto& t : threads) t.join();
  // The first flush, then at most two for the seven that came during it.
  EXPECT_LE(group.Flushes(), 3u);
  EXPECT_GE(group.Flushes(), 2u);
}

TEST(SyncGroup, AFailedFlushFailsItsCallersButNotLaterOnes) {
  std::atomic<int> calls{0};
  SyncGroup group([&]() -> Status {
    if (++calls == 1) return Error::New("disk on fire");
    return Ok();
  });
  Status first = group.Sync();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "disk on fire");
  EXPECT_TRUE(group.Sync().ok());
  EXPECT_EQ(group.Flushes(), 2u);
}

}  // namespace
}  // namespace lodestash::util
