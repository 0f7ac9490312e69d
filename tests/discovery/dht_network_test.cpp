// A network of real hosts on loopback running the DHT: every host finds the
// provider of a key announced by any other, through lookups that cross hosts
// it never connected to directly.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <set>
#include <stdexcept>

#include "p2p/discovery/dht_keys.h"
#include "p2p/testing/local_host.h"
#include "util/hex.h"
#include "util/testing/deadline.h"
#include "util/testing/eventually.h"

namespace lodestash::p2p {
namespace {

using namespace std::chrono_literals;
using testing::InfoOf;
using testing::LocalHost;
using util::testing::Eventually;
using util::testing::TestDeadline;

std::string HashOf(const std::string& text) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return util::HexEncode(ByteView(d, 32));
}

// n hosts, each with a DHT. Started DHTs run their maintenance loop (a
// refresh at once and whenever the table gains its first peer); quiet ones
// change their tables only through the test's own calls and peer events.
struct Net {
  enum class Dhts { kStarted, kQuiet };
  std::vector<std::unique_ptr<Host>> hosts;
  std::vector<std::unique_ptr<DHT>> dhts;
  util::Context life = util::Context::Background();
  util::CancelFunc cancel;
  explicit Net(size_t n, Dhts kind = Dhts::kStarted) {
    std::tie(life, cancel) = util::WithCancel(util::Context::Background());
    for (size_t i = 0; i < n; ++i) {
      hosts.push_back(LocalHost(static_cast<uint8_t>(i + 1)));
      dhts.push_back(NewDht(*hosts.back(), kind));
    }
  }
  std::unique_ptr<DHT> NewDht(Host& h, Dhts kind) {
    auto d = kind == Dhts::kStarted ? StartDHT(life, h) : DHT::Create(h, {});
    if (!d.ok()) throw std::runtime_error("start dht: " + d.error().Message());
    return std::move(*d);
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
  for (size_t i = 1; i < kHosts; ++i) {
    for (size_t j : {size_t{0}, i - 1}) {
      auto st = net.hosts[i]->Connect(TestDeadline(), InfoOf(*net.hosts[j]));
      ASSERT_TRUE(st.ok()) << st.error().Message();
    }
  }
  ASSERT_TRUE(Eventually([&] { return net.dhts[0]->RoutingTable().Size() >= kHosts - 1; }));
  for (auto& d : net.dhts) d->RefreshNow(TestDeadline());

  std::vector<std::string> keys;
  for (size_t i = 0; i < kHosts; ++i) {
    keys.push_back(HashOf("chunk " + std::to_string(i)));
    auto st = ProvideHash(TestDeadline(), *net.dhts[i], keys[i]);
    ASSERT_TRUE(st.ok()) << "host " << i << ": " << st.error().Message();
  }
  for (size_t j = 0; j < kHosts; ++j) {
    for (size_t i = 0; i < kHosts; ++i) {
      if (i == j) continue;
      auto found = FindHashProviders(TestDeadline(), *net.dhts[j], keys[i], 1);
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
  ASSERT_TRUE(late->Connect(TestDeadline(), InfoOf(*net.hosts[5])).ok());
  ASSERT_TRUE(Eventually([&] { return (*lateDht)->RoutingTable().Size() > 0; }));
  for (size_t i = 0; i < kHosts; ++i) {
    auto found = FindHashProviders(TestDeadline(), **lateDht, keys[i], 1);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u) << "the late host did not find the provider of key " << i;
    EXPECT_EQ((*found)[0].id, net.hosts[i]->ID());
  }
  // The role key: several providers, all found by a host that is none of them.
  for (size_t i : {3, 9, 15}) ASSERT_TRUE(ProvideRole(TestDeadline(), *net.dhts[i]).ok());
  auto roles = FindRoleProviders(TestDeadline(), *net.dhts[20], 20);
  std::set<PeerId> got;
  for (auto& a : roles) got.insert(a.id);
  EXPECT_EQ(got, (std::set<PeerId>{net.hosts[3]->ID(), net.hosts[9]->ID(), net.hosts[15]->ID()}));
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
  auto ctx = TestDeadline();
  auto st = ProvideHash(ctx, **d, hash);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrNoPeersInTable));
  auto found = FindHashProviders(ctx, **d, hash, 5);
  ASSERT_TRUE(found.ok());
  // Only the local record written by the failed announcement.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, host->ID());
  (*d)->Close();
  host->Close();
}

// A request that fails takes its peer out of the routing table. When that was
// the only peer, the connection that is still up must bring it back, or the
// host could never announce again without reconnecting.
TEST(DhtNetworkTest, TableEmptiedByAFailedRequestRefillsFromConnectedPeers) {
  // Quiet DHTs: a background refresh would re-add b (it is still connected)
  // while its requests fail, so the table would not stay empty to be seen.
  Net net(2, Net::Dhts::kQuiet);
  Host& a = *net.hosts[0];
  Host& b = *net.hosts[1];
  ASSERT_TRUE(a.Connect(TestDeadline(), InfoOf(b)).ok());
  ASSERT_TRUE(Eventually([&] { return net.dhts[0]->RoutingTable().Size() == 1; }));

  // b stops serving the DHT for a while: a's request fails and b leaves a's table.
  net.dhts[1]->Close();
  auto failed = ProvideHash(TestDeadline(), *net.dhts[0], HashOf("while b is away"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(net.dhts[0]->RoutingTable().Size(), 0u);

  // b serves again on the same connection; a announces through it.
  net.dhts[1] = net.NewDht(b, Net::Dhts::kQuiet);
  std::string hash = HashOf("after b is back");
  auto st = ProvideHash(TestDeadline(), *net.dhts[0], hash);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto found = FindHashProviders(TestDeadline(), *net.dhts[1], hash, 1);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, a.ID());
}

}  // namespace
}  // namespace lodestash::p2p
