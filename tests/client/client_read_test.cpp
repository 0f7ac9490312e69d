// Reading files back over a real loopback network: after the local cache is
// cleared, from the holders (skipping holders that answer badly), the
// official node, or a provider found only through the DHT.
#include <gtest/gtest.h>

#include "client_net_fixture.h"
#include "crypto/cryptostore.h"
#include "p2p/kad/dht.h"
#include "provider/dht_announcer.h"
#include "util/testing/eventually.h"

namespace lodestash::client::testing {
namespace {

using util::testing::Eventually;

class ClientReadTest : public ClientNetTest {
 protected:
  // Uploads `data` as `name` and empties the local cache.
  void uploadAndClear(const std::string& name, const Bytes& data) {
    auto st = upload(name, data);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_TRUE(st->FullyReplicated);
    auto cleared = client_->ClearLocalCache();
    ASSERT_TRUE(cleared.ok()) << cleared.error().Message();
    auto left = net_->cache->List();
    ASSERT_TRUE(left.ok());
    ASSERT_TRUE(left->empty());
  }
};

TEST_F(ClientReadTest, FetchAfterClearingTheCacheIsByteExact) {
  newClient(2);
  const Bytes data = Pattern(2 * kMiB + 1, 11);
  auto st = upload("f.bin", data);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto cleared = client_->ClearLocalCache();
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->evicted, 3);
  EXPECT_EQ(cleared->freedBytes, static_cast<int64_t>(data.size() + 3 * crypto::kBlobOverhead));
  EXPECT_FALSE(client_->statusBoard().fileStatus(*client_->manifests().Load("f.bin")).Local);

  auto got = fetch("f.bin");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(*got == data);
  EXPECT_TRUE(client_->statusBoard().fileStatus(*client_->manifests().Load("f.bin")).Local);
  EXPECT_FALSE(client_->reader().downloadProgressFor("f.bin").inProgress);

  // Through a file, and through the seekable reader in small pieces.
  ASSERT_TRUE(client_->ClearLocalCache().ok());
  Deadline d(60s);
  ASSERT_TRUE(client_->Fetch(d, "f.bin", tmp_.path() / "out.bin"));
  auto onDisk = util::ReadFile(tmp_.path() / "out.bin");
  ASSERT_TRUE(onDisk.ok());
  EXPECT_TRUE(ToBytes(*onDisk) == data);

  ASSERT_TRUE(client_->ClearLocalCache().ok());
  auto r = client_->OpenFile(d, "f.bin");
  ASSERT_TRUE(r.ok());
  Bytes read;
  uint8_t buf[100000];
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) {
      ASSERT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
      break;
    }
    ASSERT_GT(*n, 0u);
    read.insert(read.end(), buf, buf + *n);
  }
  EXPECT_TRUE(read == data);
}

// Holders that answer badly are passed over; the next one is asked. Only the
// official node answers well here, and it is asked last.
TEST_F(ClientReadTest, BadHoldersAreSkippedAndTheNextIsAsked) {
  for (Bad how : {Bad::kWrongBytes, Bad::kGarbage, Bad::kOversized, Bad::kStall, Bad::kReset}) {
    SCOPED_TRACE(BadName(how));
    startNet({});
    Tuning t;
    t.retrieveTimeout = 1s;
    newClient(2, t);
    const Bytes data = Pattern(kMiB - 5, 12);
    uploadAndClear("b.bin", data);
    for (auto& p : net_->peers) Misbehave(*p.host, protocol::kProtocolRetrieve, how);

    auto got = fetch("b.bin");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(*got == data);
    const std::string hash = client_->manifests().Load("b.bin")->ChunkHashes.at(0);
    if (how == Bad::kWrongBytes) {
      for (auto& p : net_->peers) {
        EXPECT_TRUE(log_.Has("client: peer " + p.ID() +
                             " returned data that fails hash-verify for " + hash));
      }
    }
  }
}

TEST_F(ClientReadTest, NoHolderAnsweringIsAClearError) {
  newClient(2);
  uploadAndClear("gone.bin", Pattern(100, 13));
  for (ProviderBox* p : net_->Providers()) {
    Misbehave(*p->host, protocol::kProtocolRetrieve, Bad::kRefuse);
  }
  const std::string hash = client_->manifests().Load("gone.bin")->ChunkHashes.at(0);
  auto got = fetch("gone.bin");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "chunk " + hash + ": chunk " + hash +
                                       " not found on any connected or discoverable peer");
  Deadline d(30s);
  auto r = client_->OpenFile(d, "gone.bin");
  ASSERT_TRUE(r.ok());
  uint8_t buf[10];
  auto n = (*r)->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message().rfind("chunk 0: chunk " + hash, 0), 0u) << n.error().Message();
}

// A chunk held only by a provider the box was never connected to, and named
// in no state file, is found through a DHT lookup.
TEST_F(ClientReadTest, ChunkReachableOnlyThroughTheDHT) {
  auto [life, stop] = util::WithCancel(util::Context::Background());
  struct stopper {
    util::CancelFunc f;
    ~stopper() { f(); }
  } stopLife{stop};

  auto hub = LoopbackHost(40);
  ASSERT_TRUE(hub.ok());
  auto hubDht = p2p::StartDHT(life, **hub);
  ASSERT_TRUE(hubDht.ok()) << hubDht.error().Message();

  ProviderBox holder;
  auto holderHost = LoopbackHost(41);
  ASSERT_TRUE(holderHost.ok());
  holder.host = std::move(*holderHost);
  auto holderDht = p2p::StartDHT(life, *holder.host);
  ASSERT_TRUE(holderDht.ok());
  std::shared_ptr<p2p::DHT> holderDhtShared = std::move(*holderDht);
  auto store = storage::BlockStore::Open(tmp_.path() / "holder", -1);
  ASSERT_TRUE(store.ok());
  holder.store = std::move(*store);
  provider::ProviderDeps holderDeps;
  holderDeps.host = holder.host.get();
  holderDeps.store = holder.store;
  holderDeps.ownersPath = tmp_.path() / "holder.owners";
  holderDeps.rootIndexPath = tmp_.path() / "holder.rootindex";
  holderDeps.dht = std::make_shared<provider::DHTAnnouncer>(holderDhtShared);
  holderDeps.economyInterval = std::chrono::hours(1);
  holder.prov = provider::Provider::New(std::move(holderDeps));

  auto clientDht = p2p::StartDHT(life, *net_->clientHost);
  ASSERT_TRUE(clientDht.ok());
  std::shared_ptr<p2p::DHT> clientDhtShared = std::move(*clientDht);

  ASSERT_TRUE(ConnectHosts(*holder.host, **hub));
  ASSERT_TRUE(ConnectHosts(*net_->clientHost, **hub));
  ASSERT_TRUE(Eventually([&] {
    return holderDhtShared->RoutingTable().Size() > 0 && clientDhtShared->RoutingTable().Size() > 0;
  }));

  // The chunk of a one-chunk file, put on the holder and announced.
  const Bytes plain = Pattern(4000, 14);
  auto blob = crypto::Encrypt(net_->masterKey, plain);
  ASSERT_TRUE(blob.ok());
  const std::string hash = crypto::ContentHash(*blob);
  ASSERT_TRUE(holder.store->Put(hash, *blob));
  {
    Deadline d(30s);
    ASSERT_TRUE(p2p::ProvideHash(d, *holderDhtShared, hash));
  }

  newClient(2, {}, /*withCenter=*/false, std::make_shared<DHTProviderFinder>(clientDhtShared));
  ASSERT_TRUE(client_->manifests().Save({"dht.bin", 4000, 1, {hash}}));
  // The client's DHT may have met the holder while filling its table; the
  // connection goes, so that only a lookup can lead back to the holder.
  {
    Deadline d(30s);
    clientDhtShared->RefreshNow(d);
  }
  net_->clientHost->ClosePeer(holder.host->ID());
  ASSERT_TRUE(Eventually([&] {
    return net_->clientHost->ConnectednessTo(holder.host->ID()) == p2p::Connectedness::NotConnected;
  }));

  auto got = fetch("dht.bin");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(*got == plain);
  EXPECT_TRUE(net_->cache->Has(hash));

  client_.reset();
  clientDhtShared->Close();
  holderDhtShared->Close();
  (*hubDht)->Close();
}

}  // namespace
}  // namespace lodestash::client::testing
