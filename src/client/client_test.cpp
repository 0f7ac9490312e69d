// Building the client (defaults, state files that cannot be loaded), the
// local cache's eviction rules, and the window that bounds the chunks of one
// upload in flight.
#include "client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/client_test_util.h"
#include "client/task_window.h"
#include "util/atomic_file.h"
#include "util/testing/event_recorder.h"
#include "util/testing/eventually.h"

namespace lodestash::client::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(LocalClientTest, DefaultsReplaceValuesOutOfRange) {
  struct Case {
    int replicas;
    int64_t days;
    int wantReplicas;
    util::Duration wantRetention;
  };
  const util::Duration century = kMaxCacheRetentionDays * 24h;
  // Day counts whose nanoseconds or int narrowing would overflow saturate.
  for (const Case& tc : {Case{0, 0, 1, 7 * 24h}, Case{-3, -1, 1, 7 * 24h}, Case{3, 2, 3, 48h},
                         Case{1, 200000, 1, century}, Case{1, (int64_t{1} << 32) + 1, 1, century},
                         Case{1, INT64_MAX, 1, century}}) {
    auto c = makeClient(tc.replicas, tc.days);
    EXPECT_EQ(c->Replicas(), tc.wantReplicas);
    EXPECT_EQ(c->CacheRetention(), tc.wantRetention);
  }
  client_->SetCacheRetention(0);
  EXPECT_EQ(client_->CacheRetention(), 7 * 24h);
  client_->SetCacheRetention(1);
  EXPECT_EQ(client_->CacheRetention(), 24h);
}

TEST_F(LocalClientTest, UnreadableStateFilesAreLoggedAndStartFresh) {
  client_.reset();
  ASSERT_TRUE(util::WriteFileAtomic(tmp_.path() / "replication.json", std::string_view("[1,")));
  ASSERT_TRUE(util::WriteFileAtomic(tmp_.path() / "billing.json", std::string_view("{\"a\":")));
  client_ = makeClient(2);
  EXPECT_TRUE(log_.HasPrefix("client: load replication state failed, starting fresh: "));
  EXPECT_TRUE(log_.HasPrefix("client: load billing state failed, starting fresh: "));
  EXPECT_TRUE(client_->uploader().repl().snapshot().empty());

  // The first change replaces the broken file with a whole one.
  ASSERT_TRUE(client_->uploader().repl().markStored(std::string(64, 'a'), "peer", "p2p"));
  auto text = util::ReadFile(tmp_.path() / "replication.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"" + std::string(64, 'a') + "\":{\"peer\":\"p2p\"}}");
}

TEST_F(LocalClientTest, EvictionTakesOnlyOldChunksThatAProviderHolds) {
  const std::string held = cacheChunk(Bytes(100, 1));
  const std::string unheld = cacheChunk(Bytes(100, 2));
  const std::string unnamed = cacheChunk(Bytes(100, 3));  // no manifest names it
  ASSERT_TRUE(client_->manifests().Save({"f", 200, 1, {held, unheld}}));
  ASSERT_TRUE(client_->uploader().repl().markStored(held, "p", "p2p"));
  ASSERT_TRUE(client_->uploader().repl().markStored(unnamed, "p", "p2p"));

  // The retention sweep keeps chunks cached within the retention time, also
  // when that time is longer than the clock can count.
  client_->reader().sweepExpiredCachedChunks();
  EXPECT_TRUE(cache_->Has(held));
  client_->SetCacheRetention(200000);
  client_->reader().sweepExpiredCachedChunks();
  EXPECT_TRUE(cache_->Has(held));

  auto r = client_->ClearLocalCache();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->evicted, 1);
  EXPECT_EQ(r->freedBytes, 100 + static_cast<int64_t>(crypto::kBlobOverhead));
  EXPECT_FALSE(cache_->Has(held));
  EXPECT_TRUE(cache_->Has(unheld));
  EXPECT_TRUE(cache_->Has(unnamed));

  // An old cutoff keeps everything that came later.
  const std::string fresh = cacheChunk(Bytes(100, 4));
  ASSERT_TRUE(client_->manifests().Save({"g", 100, 1, {fresh}}));
  ASSERT_TRUE(client_->uploader().repl().markStored(fresh, "p", "p2p"));
  r = client_->reader().evictConfirmedChunksOlderThan(storage::Clock::now() - 1h);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->evicted, 0);
}

TEST(TaskWindow, NeverMoreTasksInFlightThanItsWidth) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, maxRunning{0}, done{0};
  util::testing::EventRecorder<int> submitted;
  std::thread producer([&] {
    taskWindow w(3);
    for (int i = 0; i < 10; ++i) {
      w.Submit([&] {
        int now = ++running;
        int seen = maxRunning.load();
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        --running;
        ++done;
      });
      submitted.Push(i);
    }
    w.Wait();
    EXPECT_EQ(done.load(), 10);
  });
  // Three tasks run and hold; the fourth Submit waits for one of them.
  ASSERT_TRUE(util::testing::Eventually([&] { return running.load() == 3; }));
  EXPECT_EQ(submitted.Size(), 3u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  producer.join();
  EXPECT_EQ(maxRunning.load(), 3);
}

}  // namespace
}  // namespace lodestash::client::testing
