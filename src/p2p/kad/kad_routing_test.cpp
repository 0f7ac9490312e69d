// Routing table and lookup state machine, driven deterministically.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "p2p/kad/kad_lookup.h"
#include "p2p/kad/kad_routing_table.h"
#include "util/hex.h"

namespace lodestash::p2p::kad {
namespace {

PeerKey Peer(int i) { return "peer-" + std::to_string(i); }

// Peers whose key shares exactly `cpl` leading bits with `self`'s key.
std::vector<PeerKey> PeersAtCpl(const PeerKey& self, int cpl, size_t n) {
  std::vector<PeerKey> out;
  KadId s = KadIdOf(self);
  for (int i = 0; out.size() < n; ++i) {
    if (CommonPrefixLen(s, KadIdOf(Peer(i))) == cpl) out.push_back(Peer(i));
  }
  return out;
}

TEST(KadKeyTest, DistanceAndPrefix) {
  KadId a{}, b{};
  EXPECT_EQ(CommonPrefixLen(a, b), 256);
  b[0] = 0x80;
  EXPECT_EQ(CommonPrefixLen(a, b), 0);
  b[0] = 0x01;
  EXPECT_EQ(CommonPrefixLen(a, b), 7);
  b[0] = 0;
  b[31] = 1;
  EXPECT_EQ(CommonPrefixLen(a, b), 255);
  KadId c{};
  c[1] = 0xff;  // farther from a than b, which differs only in the last byte
  EXPECT_TRUE(Closer(a, b, c));
  EXPECT_FALSE(Closer(a, c, b));
  EXPECT_FALSE(Closer(a, b, b));
}

TEST(KadKeyTest, ContentKeys) {
  std::string mh = "\x12\x20" + std::string(32, 'x');
  std::string cid = std::string("\x01\x55", 2) + mh;
  struct Case {
    std::string key;
    bool valid;
  } cases[] = {
      {mh, true},
      {cid, true},
      {"", false},
      {mh.substr(0, 20), false},                       // digest shorter than stated
      {mh + "y", false},                               // trailing bytes
      {std::string("\x02\x55", 2) + mh, false},        // unknown CID version
      {std::string(81, '\x12'), false},                // over 80 bytes
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", false},  // varint too long
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidContentKey(AsBytes(c.key)), c.valid) << util::HexEncode(AsBytes(c.key));
  }
}

TEST(RoutingTableTest, FullBucketEvictsOnlyReplaceablePeers) {
  auto t0 = TimePoint{};
  RoutingTable rt("self", 3);
  auto peers = PeersAtCpl("self", 0, 6);
  EXPECT_EQ(rt.TryAdd(peers[0], false, t0), RoutingTable::AddResult::kAdded);
  EXPECT_EQ(rt.TryAdd(peers[1], true, t0), RoutingTable::AddResult::kAdded);
  EXPECT_EQ(rt.TryAdd(peers[2], false, t0), RoutingTable::AddResult::kAdded);
  EXPECT_EQ(rt.TryAdd(peers[2], true, t0), RoutingTable::AddResult::kUpdated);
  // Bucket full: the newcomer replaces the one replaceable peer.
  EXPECT_EQ(rt.TryAdd(peers[3], false, t0), RoutingTable::AddResult::kAdded);
  EXPECT_FALSE(rt.Contains(peers[1]));
  // Nothing replaceable left (re-adding peers[2] as replaceable did not make
  // it so): the next newcomer is refused.
  EXPECT_EQ(rt.TryAdd(peers[4], true, t0), RoutingTable::AddResult::kRejected);
  EXPECT_EQ(rt.Size(), 3u);
  // Other buckets are unaffected by this one being full.
  auto deeper = PeersAtCpl("self", 1, 1);
  EXPECT_EQ(rt.TryAdd(deeper[0], true, t0), RoutingTable::AddResult::kAdded);
  EXPECT_EQ(rt.TryAdd("self", false, t0), RoutingTable::AddResult::kRejected);
  EXPECT_EQ(rt.MaxCommonPrefixLen(), 1);
}

TEST(RoutingTableTest, UsefulPeersSurviveAndStalePeersAreReported) {
  auto t0 = TimePoint{};
  RoutingTable rt("self", 2);
  auto peers = PeersAtCpl("self", 0, 3);
  rt.TryAdd(peers[0], true, t0);
  rt.TryAdd(peers[1], true, t0);
  rt.MarkUseful(peers[0], t0 + std::chrono::minutes(5));
  EXPECT_EQ(rt.TryAdd(peers[2], true, t0), RoutingTable::AddResult::kAdded);
  EXPECT_TRUE(rt.Contains(peers[0]));
  EXPECT_FALSE(rt.Contains(peers[1]));
  EXPECT_EQ(rt.StalePeers(t0 + std::chrono::minutes(1)), std::vector<PeerKey>{peers[2]});
  EXPECT_TRUE(rt.Remove(peers[2]));
  EXPECT_FALSE(rt.Remove(peers[2]));
}

TEST(RoutingTableTest, NearestPeersSortedByXorDistance) {
  RoutingTable rt("self");
  for (int i = 0; i < 200; ++i) rt.TryAdd(Peer(i), true, TimePoint{});
  std::vector<PeerKey> all = rt.All();
  KadId target = KadIdOf("some key");
  std::sort(all.begin(), all.end(), [&](const PeerKey& a, const PeerKey& b) {
    return Closer(target, KadIdOf(a), KadIdOf(b));
  });
  all.resize(20);
  EXPECT_EQ(rt.NearestPeers(target, 20), all);
}

// A simulated network in which every peer knows every other and answers a
// query with the peers closest to the target, dead ones included.
struct FakeNet {
  std::vector<PeerKey> peers;
  std::set<PeerKey> dead;
  std::vector<PeerKey> Answer(const PeerKey& who, const KadId& target, size_t n) const {
    std::vector<PeerKey> known;
    for (const auto& p : peers) {
      if (p != who) known.push_back(p);
    }
    std::sort(known.begin(), known.end(), [&](const PeerKey& a, const PeerKey& b) {
      return Closer(target, KadIdOf(a), KadIdOf(b));
    });
    known.resize(std::min(n, known.size()));
    return known;
  }
  std::vector<PeerKey> TrueClosest(const KadId& target, size_t n) const {
    std::vector<PeerKey> live;
    for (const auto& p : peers) {
      if (!dead.count(p)) live.push_back(p);
    }
    std::sort(live.begin(), live.end(), [&](const PeerKey& a, const PeerKey& b) {
      return Closer(target, KadIdOf(a), KadIdOf(b));
    });
    live.resize(std::min(n, live.size()));
    return live;
  }
};

TEST(LookupTest, FindsTheTrueClosestDespiteDeadPeersAndKeepsAlphaInFlight) {
  FakeNet net;
  for (int i = 0; i < 300; ++i) net.peers.push_back(Peer(i));
  for (int i = 0; i < 300; i += 4) net.dead.insert(Peer(i));  // a quarter never answer
  KadId target = KadIdOf("content");
  Lookup lk(target, "self", {Peer(1), Peer(2), Peer(3)});
  size_t maxInFlight = 0;
  size_t rounds = 0;
  while (!lk.Done() && rounds++ < 10000) {
    auto batch = lk.NextQueries();
    maxInFlight = std::max(maxInFlight, lk.InFlight());
    ASSERT_FALSE(batch.empty() && lk.InFlight() == 0) << "stalled";
    // Answer in batches, in reverse order, to exercise interleaving.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      if (net.dead.count(*it)) {
        lk.OnFailure(*it);
      } else {
        lk.OnResponse(*it, net.Answer(*it, target, 40));
      }
    }
  }
  EXPECT_EQ(lk.GetState(), Lookup::State::kCompleted);
  EXPECT_LE(maxInFlight, kAlpha);
  EXPECT_EQ(lk.Closest(), net.TrueClosest(target, 20));
}

TEST(LookupTest, TerminationStates) {
  KadId target = KadIdOf("t");
  {  // every seed fails: starved, nothing found
    Lookup lk(target, "self", {Peer(1), Peer(2)});
    for (const auto& p : lk.NextQueries()) lk.OnFailure(p);
    EXPECT_EQ(lk.GetState(), Lookup::State::kStarved);
    EXPECT_TRUE(lk.Closest().empty());
  }
  {  // no seeds at all
    Lookup lk(target, "self", {});
    EXPECT_EQ(lk.GetState(), Lookup::State::kStarved);
  }
  {  // a stop from the caller wins even with requests in flight
    Lookup lk(target, "self", {Peer(1), Peer(2)});
    lk.NextQueries();
    lk.Stop();
    EXPECT_EQ(lk.GetState(), Lookup::State::kStopped);
    EXPECT_TRUE(lk.NextQueries().empty());
  }
  {  // answers naming self or repeating peers add nothing; unsolicited answers are ignored
    Lookup lk(target, "self", {Peer(1)});
    lk.OnResponse(Peer(9), {Peer(10)});
    auto q = lk.NextQueries();
    ASSERT_EQ(q, std::vector<PeerKey>{Peer(1)});
    lk.OnResponse(Peer(1), {"self", Peer(1)});
    EXPECT_EQ(lk.GetState(), Lookup::State::kCompleted);
    EXPECT_EQ(lk.Closest(), std::vector<PeerKey>{Peer(1)});
  }
}

TEST(LookupTest, CandidatesStayBoundedAgainstPeersNamingStrangers) {
  KadId target = KadIdOf("t");
  Lookup::Options opts;
  opts.maxCandidates = 100;
  Lookup lk(target, "self", {Peer(0)}, opts);
  int next = 1;
  // A hostile peer set keeps answering with 1000 fresh names each time; the
  // lookup takes 2k per answer and never holds more than maxCandidates.
  for (int round = 0; round < 50 && !lk.Done(); ++round) {
    for (const auto& p : lk.NextQueries()) {
      std::vector<PeerKey> names;
      for (int i = 0; i < 1000; ++i) names.push_back(Peer(next++));
      lk.OnResponse(p, names);
      EXPECT_LE(lk.CandidateCount(), 100u);
    }
  }
  EXPECT_LE(lk.Closest().size(), 20u);
}

}  // namespace
}  // namespace lodestash::p2p::kad
