// The sync thread's wake-ups: changes collapse into one sync after a quiet
// time, requests and the end of the watcher wake it at once, and only the
// operations that can change a file's content count as changes.
#include "client/sync_signal.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/folder_watcher.h"

namespace lodestash::client {
namespace {

using namespace std::chrono_literals;
using Wake = syncSignal::Wake;

// A context that ends after d.
struct timed {
  explicit timed(util::Duration d) {
    std::tie(ctx, cancel) = util::WithTimeout(util::Context::Background(), d);
  }
  ~timed() { cancel(); }
  util::Context ctx = util::Context::Background();
  util::CancelFunc cancel;
};

TEST(SyncSignalTest, OnlyContentChangesCallForASync) {
  using namespace platform;
  struct Case {
    uint32_t ops;
    bool want;
  } cases[] = {
      {kWatchCreate, true},
      {kWatchWrite, true},
      {kWatchRename, true},
      {kWatchOverflow, true},
      {kWatchRemove, false},
      {kWatchChmod, false},
      {kWatchRemove | kWatchChmod, false},
      {kWatchRemove | kWatchWrite, true},
      {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(syncRelevant(c.ops), c.want) << "ops " << c.ops;
}

TEST(SyncSignalTest, ABurstOfChangesGivesOneSyncAfterTheQuietTime) {
  syncSignal sig(50ms);
  const auto start = util::Clock::now();
  for (int i = 0; i < 5; ++i) sig.Changed();
  timed t(30s);
  EXPECT_EQ(sig.Wait(t.ctx), Wake::kSync);
  EXPECT_GE(util::Clock::now() - start, 50ms);
  // The burst was consumed: nothing more is due.
  timed quiet(200ms);
  EXPECT_EQ(sig.Wait(quiet.ctx), Wake::kDone);
}

TEST(SyncSignalTest, RequestsAndTheEndWakeAtOnceAndTheContextWins) {
  {
    syncSignal sig(1h);
    sig.Changed();  // due only in an hour
    std::thread asker([&] { sig.Request(); });
    timed t(30s);
    EXPECT_EQ(sig.Wait(t.ctx), Wake::kSync);
    asker.join();
  }
  {
    syncSignal sig(1h);
    std::thread ender([&] { sig.End(); });
    timed t(30s);
    EXPECT_EQ(sig.Wait(t.ctx), Wake::kEnded);
    ender.join();
    EXPECT_EQ(sig.Wait(t.ctx), Wake::kEnded);
  }
  {
    syncSignal sig(1h);
    sig.Request();
    auto [ctx, cancel] = util::WithCancel(util::Context::Background());
    cancel();
    EXPECT_EQ(sig.Wait(ctx), Wake::kDone);
  }
}

}  // namespace
}  // namespace lodestash::client
