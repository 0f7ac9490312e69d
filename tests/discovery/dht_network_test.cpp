// A network of real hosts on loopback running the DHT: every host finds the
// provider of a key announced by any other, through lookups that cross hosts
// it never connected to directly.
#include <openssl/sha.h>

#include "p2p/discovery/dht_keys.h"
#include "test_hosts.h"
#include "util/hex.h"

namespace lodestash::p2p {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LocalHost;

std::string HashOf(const std::string& text) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return util::HexEncode(ByteView(d, 32));
}

struct Net {
  std::vector<std::unique_ptr<Host>> hosts;
  std::vector<std::unique_ptr<DHT>> dhts;
  util::Context life = util::Context::Background();
  util::CancelFunc cancel;
  Net(size_t n) {
    std::tie(life, cancel) = util::WithCancel(util::Context::Background());
    for (size_t i = 0; i < n; ++i) {
      hosts.push_back(LocalHost(static_cast<uint8_t>(i + 1)));
      auto d = StartDHT(life, *hosts.back());
      EXPECT_TRUE(d.ok()) << d.error().Message();
      dhts.push_back(std::move(*d));
    }
  }
  ~Net() {
    cancel();
    for (auto& d : dhts) d->Close();
    for (auto& h : hosts) h->Close();
  }
};

TEST(DhtNetworkTest, EveryHostFindsProvidersAnnouncedByAnyOther) {
  constexpr size_t kHosts = 21;
  Net net(kHosts);
  // A chain with a hub: host i knows only host 0 and host i-1, so most pairs
  // meet only through the DHT.
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 120s);
  for (size_t i = 1; i < kHosts; ++i) {
    for (size_t j : {size_t{0}, i - 1}) {
      auto st = net.hosts[i]->Connect(ctx, AddrInfo{net.hosts[j]->ID(), net.hosts[j]->Addrs()});
      ASSERT_TRUE(st.ok()) << st.error().Message();
    }
  }
  ASSERT_TRUE(Eventually([&] { return net.dhts[0]->RoutingTable().Size() >= kHosts - 1; }, 20s));
  for (auto& d : net.dhts) d->RefreshNow(ctx);

  std::vector<std::string> keys;
  for (size_t i = 0; i < kHosts; ++i) {
    keys.push_back(HashOf("chunk " + std::to_string(i)));
    auto st = ProvideHash(ctx, *net.dhts[i], keys[i]);
    ASSERT_TRUE(st.ok()) << "host " << i << ": " << st.error().Message();
  }
  for (size_t j = 0; j < kHosts; ++j) {
    for (size_t i = 0; i < kHosts; ++i) {
      if (i == j) continue;
      auto found = FindHashProviders(ctx, *net.dhts[j], keys[i], 1);
      ASSERT_TRUE(found.ok());
      ASSERT_EQ(found->size(), 1u) << "host " << j << " did not find the provider of key " << i;
      EXPECT_EQ((*found)[0].id, net.hosts[i]->ID());
      EXPECT_FALSE((*found)[0].addrs.empty());
    }
  }
  // A host joining now holds none of the records: it finds every provider
  // through the network, from one connection.
  auto late = LocalHost(100);
  auto lateDht = StartDHT(net.life, *late);
  ASSERT_TRUE(lateDht.ok());
  ASSERT_TRUE(late->Connect(ctx, AddrInfo{net.hosts[5]->ID(), net.hosts[5]->Addrs()}).ok());
  ASSERT_TRUE(Eventually([&] { return (*lateDht)->RoutingTable().Size() > 0; }, 10s));
  for (size_t i = 0; i < kHosts; ++i) {
    auto found = FindHashProviders(ctx, **lateDht, keys[i], 1);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u) << "the late host did not find the provider of key " << i;
    EXPECT_EQ((*found)[0].id, net.hosts[i]->ID());
  }
  // The role key: several providers, all found by a host that is none of them.
  for (size_t i : {3, 9, 15}) ASSERT_TRUE(ProvideRole(ctx, *net.dhts[i]).ok());
  auto roles = FindRoleProviders(ctx, *net.dhts[20], 20);
  std::set<PeerId> got;
  for (auto& a : roles) got.insert(a.id);
  EXPECT_EQ(got, (std::set<PeerId>{net.hosts[3]->ID(), net.hosts[9]->ID(), net.hosts[15]->ID()}));
  cancel();
  (*lateDht)->Close();
  late->Close();
}

TEST(DhtNetworkTest, KeysAndErrorsWithoutPeers) {
  auto host = LocalHost(60);
  auto life = util::Context::Background();
  auto d = StartDHT(life, *host);
  ASSERT_TRUE(d.ok());
  std::string hash = HashOf("x");
  auto cid = HashToCID(hash);
  ASSERT_TRUE(cid.ok());
  EXPECT_EQ(util::HexEncode(cid->Multihash()), "1220" + hash);
  EXPECT_EQ(cid->ToString().substr(0, 7), "bafkrei");
  EXPECT_EQ(HashToCID("zz").error().Message().rfind("decode hash: ", 0), 0u);
  EXPECT_EQ(HashToCID("abc").error().Message().rfind("decode hash: ", 0), 0u);
  EXPECT_EQ(HashToCID("abcd").error().Message().rfind("encode multihash: ", 0), 0u);
  EXPECT_EQ(providerRoleCID().Multihash(),
            Cid::RawSha256(AsBytes("lodestash-provider-role-v1")).Multihash());
  // An empty table: announcing fails, finding returns nothing, quickly.
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 5s);
  auto st = ProvideHash(ctx, **d, hash);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrNoPeersInTable));
  auto found = FindHashProviders(ctx, **d, hash, 5);
  ASSERT_TRUE(found.ok());
  // Only the local record written by the failed announcement.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, host->ID());
  cancel();
  (*d)->Close();
  host->Close();
}

// A request that fails takes its peer out of the routing table. When that was
// the only peer, the connection that is still up must bring it back, or the
// host could never announce again without reconnecting.
TEST(DhtNetworkTest, TableEmptiedByAFailedRequestRefillsFromConnectedPeers) {
  Net net(2);
  Host& a = *net.hosts[0];
  Host& b = *net.hosts[1];
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 30s);
  ASSERT_TRUE(a.Connect(ctx, AddrInfo{b.ID(), b.Addrs()}).ok());
  ASSERT_TRUE(Eventually([&] { return net.dhts[0]->RoutingTable().Size() == 1; }, 30s));

  // b stops serving the DHT for a while: a's request fails and b leaves a's table.
  net.dhts[1]->Close();
  auto failed = ProvideHash(ctx, *net.dhts[0], HashOf("while b is away"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(net.dhts[0]->RoutingTable().Size(), 0u);

  // b serves again on the same connection; a announces through it.
  auto again = StartDHT(net.life, b);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  net.dhts[1] = std::move(*again);
  std::string hash = HashOf("after b is back");
  auto st = ProvideHash(ctx, *net.dhts[0], hash);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto found = FindHashProviders(ctx, *net.dhts[1], hash, 1);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, a.ID());
}

}  // namespace
}  // namespace lodestash::p2p
