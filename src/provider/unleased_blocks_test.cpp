#include "provider/unleased_blocks.h"

#include <gtest/gtest.h>

namespace lodestash::provider {
namespace {

using namespace std::chrono_literals;
using TimePoint = unleasedBlocks::TimePoint;

const TimePoint kT0 = TimePoint{} + 1000h;
const UnleasedLimits kLimits{/*bytesPerPeer=*/100, /*blocksPerPeer=*/3, /*totalBytes=*/250,
                             /*totalBlocks=*/5, /*grace=*/10min};

std::shared_ptr<const unleasedBlocks::HashSet> Live(unleasedBlocks::HashSet s = {}) {
  return std::make_shared<const unleasedBlocks::HashSet>(std::move(s));
}

// Each allowance on its own: what fits is admitted, one byte or block over
// it is refused, and another peer (or a smaller store) still gets in.
TEST(UnleasedBlocksTest, EachAllowanceRefusesTheStoreOverIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> before;  // (peer, bytes) admitted first
    std::string peer;
    int64_t bytes;
    int64_t capacityCap;
    bool fits;
  };
  const Case cases[] = {
      {"peer bytes at the bound", {{"a", 60}}, "a", 40, -1, true},
      {"peer bytes over", {{"a", 60}}, "a", 41, -1, false},
      {"peer blocks over", {{"a", 1}, {"a", 1}, {"a", 1}}, "a", 1, -1, false},
      {"other peer unaffected", {{"a", 1}, {"a", 1}, {"a", 1}}, "b", 1, -1, true},
      {"total bytes over", {{"a", 100}, {"b", 100}}, "c", 51, -1, false},
      {"total blocks over", {{"a", 1}, {"a", 1}, {"b", 1}, {"b", 1}, {"c", 1}}, "d", 1, -1, false},
      {"capacity share over", {{"a", 50}}, "b", 51, 100, false},
      {"capacity share at the bound", {{"a", 50}}, "b", 50, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unleasedBlocks t(kLimits, kT0);
    int n = 0;
    for (const auto& [peer, bytes] : c.before) {
      ASSERT_TRUE(t.admit("h" + std::to_string(n++), peer, bytes, kT0).ok());
    }
    auto r = t.admit("new", c.peer, c.bytes, kT0, c.capacityCap);
    EXPECT_EQ(r.ok(), c.fits);
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(ErrUnleasedLimit));
      EXPECT_FALSE(t.has("new"));
    }
  }
}

// A block counts until a listing shows it leased; the grace decides its fate
// once: leased ones leave the table, unleased ones are handed out to evict.
TEST(UnleasedBlocksTest, ListingsFreeLeasedBlocksAndEvictTheRestAfterTheGrace) {
  unleasedBlocks t(kLimits, kT0);
  ASSERT_TRUE(*t.admit("paid", "honest", 100, kT0));
  ASSERT_TRUE(*t.admit("free", "thief", 100, kT0));
  EXPECT_FALSE(*t.admit("free", "other", 100, kT0));  // noted already: not counted twice
  EXPECT_TRUE(t.admit("paid2", "honest", 1, kT0).error().Is(ErrUnleasedLimit));

  // Before the grace: the leased block stops counting, nothing is evicted.
  EXPECT_TRUE(t.noteListing(Live({"paid"}), kT0 + 1min).empty());
  EXPECT_EQ(t.ofPeer("honest").bytes, 0);
  EXPECT_EQ(t.total().bytes, 100);
  EXPECT_TRUE(t.admit("paid2", "honest", 100, kT0 + 1min).ok());
  // A block the last listing names as leased gets in past every allowance.
  EXPECT_TRUE(t.admit("paid3", "thief", 100, kT0 + 1min).error().Is(ErrUnleasedLimit));
  EXPECT_TRUE(t.noteListing(Live({"paid", "paid3"}), kT0 + 2min).empty());
  EXPECT_TRUE(*t.admit("paid3", "thief", 100, kT0 + 2min));

  // A listing begun just before the grace ends keeps everything.
  EXPECT_TRUE(t.noteListing(Live({"paid"}), kT0 + 10min - 1s).empty());
  auto out = t.noteListing(Live({"paid"}), kT0 + 10min);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].hash, "free");
  EXPECT_EQ(out[0].peer, "thief");
  EXPECT_FALSE(t.has("free"));
  EXPECT_FALSE(t.has("paid"));
  EXPECT_EQ(t.ofPeer("thief").bytes, 0);
  // Younger blocks wait for their own grace: paid2 (unleased since the
  // second listing) and paid3 (leased) are still noted.
  EXPECT_TRUE(t.has("paid2"));
  EXPECT_TRUE(t.has("paid3"));
  EXPECT_EQ(t.total().bytes, 100);
  out = t.noteListing(Live({"paid3"}), kT0 + 1h);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].hash, "paid2");
  EXPECT_EQ(t.total().blocks, 0u);
}

TEST(UnleasedBlocksTest, ForgettingFreesTheAllowanceAndTheSweepComesOnce) {
  unleasedBlocks t(kLimits, kT0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.admit("h" + std::to_string(i), "a", 10, kT0).ok());
  EXPECT_FALSE(t.admit("h3", "a", 10, kT0).ok());
  t.forget("h0");
  t.forget("unknown");
  EXPECT_TRUE(t.admit("h3", "a", 10, kT0).ok());
  EXPECT_EQ(t.ofPeer("a").blocks, 3u);

  EXPECT_FALSE(t.sweepDue(kT0 + 10min - 1s));
  EXPECT_TRUE(t.sweepDue(kT0 + 10min));
  EXPECT_FALSE(t.sweepDue(kT0 + 1h));
}

}  // namespace
}  // namespace lodestash::provider
