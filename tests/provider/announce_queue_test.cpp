// The bounded queue of per-block announcements against a slow DHT.
#include "provider/announce_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "provider_test_util.h"

namespace lodestash::provider {
namespace {

using namespace testing;

// Drives the queue against a fake announcer that can hold its calls, so that each test decides
// what is in flight and what is still waiting. The usual order is to hold, add one entry per
// parallel slot, wait until those are in flight, fill the queue, then release and wait for idle.
// Skipping the in-flight wait would leave the first entries counted as waiting and make the
// expected numbers depend on timing. Counters, log lines and the time returned by waitBehind then
// show what happened to the entries.
std::string hashNo(int i) { return "block-" + std::to_string(i); }

class AnnounceQueueTest : public ::testing::Test {
 protected:
  // Has to come first in each test, as q_ is null until then. The queue reads its clock through
  // the lambda, so time passes for it only when a test changes now_.
  void start(AnnounceLimits limits) {
    q_ = std::make_unique<announceQueue>(dht_, log_.Log(), limits, [this] { return now_.load(); });
  }
  std::optional<storage::TimePoint> waitBehind() { return q_->waitBehind(TestDeadline()); }
  void waitIdle() { q_->waitIdle(TestDeadline()); }

  const storage::TimePoint t0_ = storage::Clock::now();
  // Atomic because the queue may read it from another thread while the test moves it.
  std::atomic<util::Clock::time_point> now_{util::Clock::now()};
  std::shared_ptr<FakeAnnouncer> dht_ = std::make_shared<FakeAnnouncer>();
  LogLines log_;
  // Declared last and so destroyed first, while the log and the clock it refers to still exist.
  std::unique_ptr<announceQueue> q_;
};

TEST_F(AnnounceQueueTest, ABurstStaysBoundedAndWhatIsDroppedIsLeftToTheCatchUp) {
  start({.maxQueued = 4, .parallel = 2, .passDepth = 2, .logEvery = std::chrono::hours(1)});
  dht_->Hold();
  std::set<std::string> made;
  for (int i = 0; i < 2; ++i) {
    q_->add(hashNo(i), t0_ + std::chrono::seconds(i));
    made.insert(hashNo(i));
  }
  ASSERT_TRUE(dht_->WaitInFlight(2));
  for (int i = 2; i < 6; ++i) {
    q_->add(hashNo(i), t0_ + std::chrono::seconds(i));
    made.insert(hashNo(i));
  }
  q_->add(hashNo(3), t0_);  // already waiting: not queued twice
  for (int i = 6; i < 40; ++i) q_->add(hashNo(i), t0_ + std::chrono::seconds(i));

  auto st = q_->stats();
  EXPECT_EQ(st.waiting, 4u);
  EXPECT_EQ(st.peakWaiting, 4u);
  EXPECT_EQ(st.running, 2u);
  EXPECT_EQ(st.coalesced, 1u);
  // Of 40 blocks, 0 and 1 are in flight and 2 to 5 fill the four places, so 6 to 39 are dropped:
  // 34. The repeated block 3 counts as coalesced, not dropped.
  EXPECT_EQ(st.dropped, 34u);
  // One line for the whole burst, not one per dropped announcement.
  EXPECT_EQ(log_.CountPrefix("provider: dht announcements behind: 1 dropped with the queue full"),
            1u);
  EXPECT_EQ(log_.CountPrefix("provider: dht announcements behind:"), 1u);

  dht_->Release();
  waitIdle();
  EXPECT_TRUE(dht_->WaitAnnounced(made));
  EXPECT_LE(dht_->MaxInFlight(), 2u);
  EXPECT_EQ(q_->stats().announced, 6u);
  // The catch-up starts from the earliest dropped store.
  EXPECT_EQ(waitBehind(), t0_ + std::chrono::seconds(6));

  // Later stores are announced as before.
  q_->add(hashNo(50), t0_);
  EXPECT_TRUE(dht_->WaitAnnounced({hashNo(50)}));
}

TEST_F(AnnounceQueueTest, AnnouncementsThatWaitedTooLongAreDroppedWhenTheirTurnComes) {
  start({.maxQueued = 8, .parallel = 1, .maxWait = std::chrono::minutes(10)});
  dht_->Hold();
  q_->add("running", t0_);
  ASSERT_TRUE(dht_->WaitInFlight(1));
  q_->add("stale-late", t0_ + std::chrono::seconds(5));
  q_->add("stale-early", t0_ + std::chrono::seconds(2));
  // Entries expire by this clock, not by the store times passed to add. The two stale ones have
  // now waited 11 minutes against a limit of 10, "fresh" none, and "running" has already left the
  // queue.
  now_ = now_.load() + std::chrono::minutes(11);
  q_->add("fresh", t0_ + std::chrono::seconds(9));
  dht_->Release();
  waitIdle();

  EXPECT_EQ(dht_->Hashes(), (std::vector<std::string>{"running", "fresh"}));
  auto st = q_->stats();
  EXPECT_EQ(st.expired, 2u);
  EXPECT_EQ(st.announced, 2u);
  EXPECT_TRUE(
      log_.HasPrefix("provider: dht announcements behind: 0 dropped with the queue full (2 "
                     "waiting), 1 dropped after waiting over 10m0s"));
  // stale-late is dropped first with +5s, yet the result is +2s: the earliest store time counts,
  // not the first drop.
  EXPECT_EQ(waitBehind(), t0_ + std::chrono::seconds(2));
}

TEST_F(AnnounceQueueTest, APassLeavesRoomForFreshStores) {
  start({.maxQueued = 8, .parallel = 1, .passDepth = 2});
  dht_->Hold();
  q_->add("store-0", t0_);
  ASSERT_TRUE(dht_->WaitInFlight(1));
  auto d = TestDeadline();
  ASSERT_TRUE(q_->addFromPass(d, "pass-1", storage::TimePoint::min()));
  ASSERT_TRUE(q_->addFromPass(d, "pass-2", storage::TimePoint::min()));
  // The pass now waits for the queue to get shallow; fresh stores still get in.
  auto third = std::async(std::launch::async,
                          [&] { return q_->addFromPass(d, "pass-3", storage::TimePoint::min()); });
  for (int i = 1; i <= 3; ++i) q_->add("store-" + std::to_string(i), t0_);
  EXPECT_EQ(q_->stats().dropped, 0u);
  // Set before the release so that store-0, already in flight, fails too and all seven count as
  // failed.
  dht_->FailHashes();
  dht_->Release();
  // Joined before waitIdle, since the queue could otherwise be idle for a moment before pass-3 has
  // entered it.
  EXPECT_TRUE(third.get());
  waitIdle();

  std::set<std::string> all = {"store-0", "store-1", "store-2", "store-3",
                               "pass-1",  "pass-2",  "pass-3"};
  EXPECT_TRUE(dht_->WaitAnnounced(all));
  EXPECT_EQ(q_->stats().failed, all.size());
  // Failures name what the announcement was for.
  EXPECT_TRUE(log_.Has("provider: dht reprovide pass-3 failed: no peers"));
  EXPECT_TRUE(log_.Has("provider: dht announce store-2 failed: no peers"));
}

}  // namespace
}  // namespace lodestash::provider
