// Ordering of candidates (center rank, then round-trip time, then the
// rotating start point) and the saturating slot arithmetic of the admission
// check.
#include <gtest/gtest.h>

#include <limits>

#include "client/client.h"
#include "p2p/core/keys.h"
#include "util/hex.h"

namespace lodestash::client {
namespace {

// Largest int64_t, which as a free-space figure means unlimited rather than a byte count.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The id byte fills both the peer ID and the key, so one small number identifies a candidate
// throughout a test. Without a key signPubKey stays empty, and the default free space holds
// exactly one chunk.
candidatePeer cand(uint8_t id, int rttMs, bool withKey = true, int64_t free = kChunkSize) {
  candidatePeer c;
  c.id = p2p::PeerId::FromEd25519(Bytes(32, id));
  if (withKey) c.signPubKey = Bytes(32, id);
  c.tier = std::string(kTierP2P);
  c.rtt = std::chrono::milliseconds(rttMs);
  c.freeBytes = free;
  return c;
}

// Reduces a list to the first key byte of each entry for comparison. 0 stands for a missing key,
// so tests must not use 0 as the id of a keyed candidate.
std::vector<uint8_t> order(const std::vector<candidatePeer>& cs) {
  std::vector<uint8_t> out;
  for (const auto& c : cs) out.push_back(c.signPubKey.empty() ? 0 : c.signPubKey[0]);
  return out;
}

// Hex of the same 32 bytes that cand stores as the key, so entries in a rank table match their
// candidates.
std::string keyOf(uint8_t id) { return util::HexEncode(Bytes(32, id)); }

TEST(CandidateOrder, HigherRankFirstThenSmallerRTT) {
  std::vector<candidatePeer> cs{cand(1, 30), cand(2, 10), cand(3, 20), cand(4, 5)};
  // Keys 1 and 3 tie at rank 5, so 20 ms puts 3 before 1. Keys 4 and 2 are not in the table and
  // follow at rank 0, 5 ms before 10 ms.
  sortCandidatesByRankThenRTT(cs, std::map<std::string, int64_t>{{keyOf(1), 5}, {keyOf(3), 5}});
  EXPECT_EQ(order(cs), (std::vector<uint8_t>{3, 1, 4, 2}));

  // No table (no center, failed query): round-trip time alone; a key the
  // table lacks and an empty key rank 0.
  sortCandidatesByRankThenRTT(cs, std::nullopt);
  EXPECT_EQ(order(cs), (std::vector<uint8_t>{4, 2, 3, 1}));
  std::vector<candidatePeer> mixed{cand(1, 1), cand(9, 50, false), cand(2, 2)};
  // A negative rank sorts below an absent one: candidate 2 comes last despite its 2 ms, behind the
  // keyless candidate at 50 ms.
  sortCandidatesByRankThenRTT(mixed, std::map<std::string, int64_t>{{keyOf(2), -1}});
  EXPECT_EQ(order(mixed), (std::vector<uint8_t>{1, 0, 2}));
}

TEST(CandidateOrder, SuccessiveChunksStartAtSuccessivePositions) {
  const std::vector<candidatePeer> ranked{cand(1, 1), cand(2, 2), cand(3, 3)};
  std::atomic<uint64_t> cursor{0};
  std::vector<std::vector<uint8_t>> got;
  // Each call moves the start by one. The fourth sees counter value 3, and 3 mod 3 is 0, so the
  // first order returns.
  for (int chunk = 0; chunk < 4; ++chunk) got.push_back(order(rotate(ranked, cursor)));
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {2, 3, 1}, {3, 1, 2}, {1, 2, 3}}));
  EXPECT_TRUE(rotate({}, cursor).empty());
  EXPECT_EQ(cursor.load(), 4u);  // an empty list takes no turn

  std::atomic<uint64_t> wrapped{std::numeric_limits<uint64_t>::max()};
  EXPECT_EQ(order(rotate(ranked, wrapped)), (std::vector<uint8_t>{1, 2, 3}));  // max % 3 == 0
  EXPECT_EQ(order(rotate(ranked, wrapped)), (std::vector<uint8_t>{1, 2, 3}));  // wrapped to 0
}

TEST(CandidateSlots, SumsSaturateAndUnlimitedWins) {
  struct Case {
    const char* name;
    std::vector<int64_t> free;
    int64_t slots;
    int64_t bytes;
  };
  // Slots are counted per candidate before summing: 3 chunks plus 2 chunks less a byte give 3 + 1
  // = 4. In the overflow row each value is one below the unlimited mark, so the byte sum saturates
  // while the slot sum stays finite.
  const Case cases[] = {
      {"none", {}, 0, 0},
      {"whole and partial chunks", {3 * kChunkSize, 2 * kChunkSize - 1}, 4, 5 * kChunkSize - 1},
      {"unlimited", {kChunkSize, kMax}, kMax, kMax},
      {"byte sum overflows", {kMax - 1, kMax - 1}, (kMax - 1) / kChunkSize * 2, kMax},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<candidatePeer> cs;
    for (int64_t f : tc.free) cs.push_back(cand(1, 1, true, f));
    EXPECT_EQ(sumChunkSlots(cs), tc.slots);
    EXPECT_EQ(sumFreeBytes(cs), tc.bytes);
  }
  EXPECT_EQ(chunkSlots(kChunkSize - 1), 0);
  EXPECT_EQ(chunkSlots(kChunkSize), 1);
  EXPECT_EQ(chunkSlots(kMax), kMax);
}

}  // namespace
}  // namespace lodestash::client
