// Attacks with many identities: a flood of provider records from a few
// throw-away peers, and peers that come, identify and leave.
#include <gtest/gtest.h>

#include "abuse_util.h"
#include "p2p/core/length_prefixed.h"
#include "p2p/core/stream_errors.h"
#include "p2p/kad/kad_message.h"
#include "p2p/multiformats/cid.h"

namespace lodestash::p2p::abuse {
namespace {

using namespace std::chrono_literals;

std::string PeerKeyOf(const Host& h) { return std::string(AsString(h.ID().ToBytes())); }

// A content key: a SHA-256 multihash of the seed.
Cid KeyFor(const std::string& seed) { return Cid::RawSha256(AsBytes(seed)); }

// A few throw-away identities announce far more records than the store holds;
// an honest provider's record is still taken and found afterwards.
TEST(PeersAbuse, ProviderFloodCannotLockHonestRecordsOut) {
  // Each stays within its own quota (1000): together they fill the store.
  constexpr int kFlooders = 5, kPerFlooder = 900;
  Victim a(20, {}, [](DHTOptions& d) {
    d.providerLimits.maxTotal = 2000;
    d.providerLimits.maxPerPeer = 1000;
  });
  Honest b(21, *a.host), c(22, *a.host);

  for (int f = 0; f < kFlooders; ++f) {
    auto flooder = LocalHost(static_cast<uint8_t>(30 + f));
    ASSERT_TRUE(flooder->Connect(TestDeadline(), testing::InfoOf(*a.host)).ok());
    auto s = flooder->NewStream(TestDeadline(), a.host->ID(), std::string(kDhtProtocol));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    kad::KadPeer self{PeerKeyOf(*flooder), {}};
    for (const auto& addr : flooder->Addrs()) {
      auto bin = addr.ToBytes();
      self.addrs.emplace_back(bin.begin(), bin.end());
    }
    Bytes frames;
    for (int i = 0; i < kPerFlooder; ++i) {
      kad::Message m;
      m.type = kad::MessageType::kAddProvider;
      m.key = std::string(AsString(KeyFor(fmt::format("flood {} {}", f, i)).Multihash()));
      m.providers = {self};
      Bytes one = kad::EncodeFrame(m);
      frames.insert(frames.end(), one.begin(), one.end());
    }
    // A ping at the end: its answer means every record before was handled.
    // Once a flooder holds the most records and offers farther keys than it
    // has, it is refused and its stream reset; that ends its flood too.
    kad::Message ping;
    ping.type = kad::MessageType::kPing;
    Bytes p = kad::EncodeFrame(ping);
    frames.insert(frames.end(), p.begin(), p.end());
    (void)(*s)->Write(TestDeadline(), frames);
    ByteStreamRef<Stream> bs(**s);
    auto pong = ReadLengthPrefixed(TestDeadline(), bs, kad::kMaxMessageSize);
    if (!pong.ok()) {
      EXPECT_TRUE(pong.error().Is(ErrStreamReset)) << pong.error().Message();
    }
    (*s)->Close();
    EXPECT_LE(a.dht->ProviderRecords(), 2000u);
  }
  EXPECT_EQ(a.dht->ProviderRecords(), 2000u);

  // The honest provider announces through the full store and is found.
  Cid key = KeyFor("an honest chunk");
  ASSERT_TRUE(b.dht->Provide(TestDeadline(), key).ok());
  auto found = c.dht->FindProviders(TestDeadline(), key, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, b.host->ID());
  EXPECT_LE(a.dht->ProviderRecords(), 2000u);
  auto served = b.Served(a.host->ID());
  EXPECT_TRUE(served.ok()) << served.error().Message();
}

// Peers that connect, identify and leave are forgotten after the
// time-to-live, and never more than the peerstore's bound are kept.
TEST(PeersAbuse, PeerstoreForgetsPeersThatLeft) {
  constexpr size_t kMax = 40;
  Victim a(23, [](HostOptions& o) {
    o.limits.peerstoreTtl = 2s;
    o.limits.maxPeerstorePeers = kMax;
  });
  Honest b(24, *a.host);
  size_t most = 0;
  for (int i = 0; i < 120; ++i) {
    auto passer = LocalHost(static_cast<uint8_t>(40 + i));
    ASSERT_TRUE(passer->Connect(TestDeadline(), testing::InfoOf(*a.host)).ok());
    ASSERT_TRUE(Eventually([&] { return !a.host->peerstore().Protocols(passer->ID()).empty(); }));
    passer->Close();
    most = std::max(most, a.host->peerstore().Size());
  }
  // The bound, with the slack it allows between collections and the peers
  // still connected.
  EXPECT_LE(most, kMax + kMax / 4 + 3);
  // Once the time-to-live has passed, only connected peers are left.
  EXPECT_TRUE(Eventually([&] { return a.host->peerstore().Size() <= 2; }))
      << a.host->peerstore().Size();
  EXPECT_FALSE(a.host->peerstore().Addrs(b.host->ID()).empty() &&
               a.host->peerstore().Protocols(b.host->ID()).empty());
  auto served = b.Served(a.host->ID());
  EXPECT_TRUE(served.ok()) << served.error().Message();
}

}  // namespace
}  // namespace lodestash::p2p::abuse
