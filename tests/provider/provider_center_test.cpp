// The eviction pass against a real center: a ledger with real lease
// histories served over HTTP on loopback, read by the box's center client.
#include <gtest/gtest.h>

#include "center/testing/test_center.h"
#include "centerapi/client.h"
#include "crypto/ed25519.h"
#include "provider/center_leases.h"
#include "provider_test_util.h"
#include "util/hex.h"

namespace lodestash::provider {
namespace {

using namespace testing;

class ProviderCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    center::LedgerSettings s;
    s.defaultGraceTime = 3;
    s.bootstrapGrant = 1000;
    s.unitDuration = std::chrono::hours(1);
    s.firstPeriodTime = 1;
    s.rate = 1;
    center_ = std::make_unique<center::testing::TestCenter>(dir_.path() / "center", s);
    ASSERT_TRUE(center_->Ok()) << center_->Failure();
    ledger_ = &center_->ledger();

    host_ = LocalHost(11);
    auto signKey = crypto::NewSigningKey();
    ASSERT_TRUE(signKey.ok());
    client_ = std::make_shared<centerapi::Client>(center_->URL(), *signKey);
    signPub_ = crypto::PublicKeyOf(*signKey);
    restart(kUnleasedLimits);
  }
  // Starts the provider afresh on the folder's store and owner file, as a
  // box restarting does. The loop itself waits a whole interval; the tests
  // run single passes.
  void restart(const UnleasedLimits& limits) {
    prov_.reset();
    auto store = storage::BlockStore::Open(dir_.path() / "provided", -1);
    ASSERT_TRUE(store.ok());
    store_ = std::shared_ptr<storage::BlockStore>(std::move(*store));
    ProviderDeps deps = depsFor(store_);
    deps.center = std::make_shared<CenterLeases>(client_);
    deps.signPubKey = signPub_;
    deps.unleasedLimits = limits;
    prov_ = Provider::New(std::move(deps));
  }
  std::filesystem::path ownersPath() const { return dir_.path() / "provided.owners.json"; }
  void TearDown() override {
    prov_.reset();
    if (host_) host_->Close();
    if (center_) center_->Stop();
  }

  // The pieces every provider of this test shares.
  ProviderDeps depsFor(std::shared_ptr<storage::BlockStore> store) {
    ProviderDeps deps;
    deps.host = host_.get();
    deps.store = std::move(store);
    deps.ownersPath = dir_.path() / "provided.owners.json";
    deps.rootIndexPath = dir_.path() / "rootindex_store.json";
    deps.economyInterval = std::chrono::hours(1);
    deps.log = log_.Log();
    return deps;
  }

  std::string requester(uint8_t seed) {
    std::string pub =
        util::HexEncode(crypto::PublicKeyOf(crypto::SigningKeyFromSeed(Bytes(32, seed))));
    EXPECT_TRUE(ledger_->RegisterAccount(pub).ok());
    return pub;
  }
  std::string openConfirmed(const std::string& req, const std::string& hash) {
    auto l = ledger_->OpenLease(req, client_->Pubkey(), host_->ID().ToString(), hash, 1, now_);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    EXPECT_TRUE(ledger_->ConfirmLease(l->lease_id, now_).ok());
    return l->lease_id;
  }
  std::string hold(uint8_t seed) {
    Bytes data = Block(64, seed);
    std::string h = HashOf(data);
    EXPECT_TRUE(store_->Put(h, data));
    return h;
  }

  TempDir dir_;
  LogLines log_;
  center::Time now_ = std::chrono::system_clock::now();
  std::unique_ptr<center::testing::TestCenter> center_;
  center::Ledger* ledger_ = nullptr;
  std::unique_ptr<p2p::Host> host_;
  std::shared_ptr<centerapi::Client> client_;
  Bytes signPub_;
  std::shared_ptr<storage::BlockStore> store_;
  std::shared_ptr<Provider> prov_;
};

TEST_F(ProviderCenterTest, EvictsBlocksWhoseEveryLeaseEndedUnpaid) {
  std::string r1 = requester(1), r2 = requester(2), r3 = requester(3);
  std::string mixed = hold(1), closedOnly = hold(2), exhausted = hold(3), pending = hold(4),
              unlisted = hold(5);

  // mixed: one requester closed its lease, another still pays for the block.
  ASSERT_TRUE(ledger_->Close(openConfirmed(r1, mixed), now_).ok());
  openConfirmed(r2, mixed);
  ASSERT_TRUE(ledger_->Close(openConfirmed(r2, closedOnly), now_).ok());
  auto p = ledger_->OpenLease(r1, client_->Pubkey(), host_->ID().ToString(), pending, 1, now_);
  ASSERT_TRUE(p.ok());
  // exhausted: the requester runs dry and the deposit is used up.
  std::string exhaustedLease = openConfirmed(r3, exhausted);
  ASSERT_TRUE(ledger_->AdjustBalance(r3, -1000000).ok());
  auto renewed = ledger_->Renew(exhaustedLease, now_ + std::chrono::hours(24 * 30));
  ASSERT_TRUE(renewed.ok());
  ASSERT_EQ(renewed->status, "exhausted");

  prov_->EvictionPass(TestDeadline());

  EXPECT_TRUE(store_->Has(mixed));
  EXPECT_FALSE(store_->Has(closedOnly));
  EXPECT_FALSE(store_->Has(exhausted));
  EXPECT_TRUE(store_->Has(pending));
  EXPECT_TRUE(store_->Has(unlisted));
  EXPECT_TRUE(log_.Has("provider: evicted block " + exhausted + " (lease " + exhaustedLease +
                       " exhausted, unpaid)"))
      << ::testing::PrintToString(log_.All());
  EXPECT_TRUE(log_.HasPrefix("provider: evicted block " + closedOnly + " (lease "));

  // A center that cannot be reached ends the pass with a log line only.
  center_->Stop();
  prov_->EvictionPass(TestDeadline());
  EXPECT_TRUE(log_.HasPrefix("provider: list leases for eviction failed: "));
  EXPECT_TRUE(store_->Has(mixed));
}

// Throw-away identities storing for free are refused past their allowance
// and lose their blocks a grace later, while a requester who reserves, opens
// a lease and stores is served all along, also across a restart.
TEST_F(ProviderCenterTest, StoresWithoutALeaseAreBoundedAndEvictedWhilePaidOnesAreServed) {
  UnleasedLimits limits{/*bytesPerPeer=*/1 << 20, /*blocksPerPeer=*/2, /*totalBytes=*/1 << 30,
                        /*totalBlocks=*/5, /*grace=*/std::chrono::hours(1)};
  restart(limits);
  auto store = [&](p2p::Host& from, const Bytes& data) {
    auto r = Ask<protocol::StoreResponse>(from, *host_, protocol::kProtocolStore,
                                          protocol::StoreRequest{HashOf(data), data});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r ? r->Error : "<no answer>";
  };
  std::vector<std::unique_ptr<p2p::Host>> thieves;
  std::vector<std::string> freeBlocks;
  uint8_t seed = 1;
  for (uint8_t i = 0; i < 4; ++i) {
    thieves.push_back(LocalHost(20 + i));
    ConnectTo(*thieves.back(), *host_);
    for (int j = 0; j < 3; ++j) {
      Bytes data = Block(64, seed++);
      std::string err = store(*thieves.back(), data);
      if (err.empty()) {
        freeBlocks.push_back(HashOf(data));
      } else {
        EXPECT_EQ(err, ErrUnleasedLimit.Message());
        EXPECT_FALSE(store_->Has(HashOf(data)));
      }
    }
  }
  // Two for each of the first two, one for the third: the box's five.
  ASSERT_EQ(freeBlocks.size(), 5u);
  EXPECT_EQ(prov_->UnleasedUse().second, 5u);
  EXPECT_EQ(prov_->UnleasedUse(thieves[3]->ID().ToString()).second, 0u);

  // The honest path, as the client makes it: reserve, lease, store.
  auto honest = LocalHost(30);
  ConnectTo(*honest, *host_);
  std::string payer = requester(7);
  std::vector<std::string> paid;
  auto storePaid = [&](bool confirm) {
    Bytes data = Block(64, seed++);
    std::string h = HashOf(data);
    auto reserved = Ask<protocol::ReserveResponse>(*honest, *host_, protocol::kProtocolReserve,
                                                   protocol::ReserveRequest{h, 64});
    ASSERT_TRUE(reserved.ok() && reserved->OK);
    auto l = ledger_->OpenLease(payer, client_->Pubkey(), host_->ID().ToString(), h, 1, now_);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    EXPECT_EQ(store(*honest, data), "");
    if (confirm) {
      ASSERT_TRUE(ledger_->ConfirmLease(l->lease_id, now_).ok());
    }
    paid.push_back(h);
  };
  for (int k = 0; k < 3; ++k) storePaid(/*confirm=*/k != 1);
  EXPECT_EQ(prov_->UnleasedUse().second, 5u);
  prov_->EvictionPass(TestDeadline());  // within the grace: nothing goes
  for (const auto& h : freeBlocks) EXPECT_TRUE(store_->Has(h));

  // Restarted with no grace: the blocks from before the start that no live
  // lease names go at the first pass, and so do new free ones.
  limits.grace = std::chrono::seconds(0);
  restart(limits);
  Bytes late = Block(64, seed++);
  EXPECT_EQ(store(*thieves[3], late), "");
  storePaid(/*confirm=*/false);
  prov_->EvictionPass(TestDeadline());
  freeBlocks.push_back(HashOf(late));
  auto owners = loadOwners(ownersPath());
  ASSERT_TRUE(owners.ok());
  for (const auto& h : freeBlocks) {
    EXPECT_FALSE(store_->Has(h)) << h;
    EXPECT_EQ(owners->count(h), 0u);
    EXPECT_TRUE(log_.HasPrefix("provider: evicted block " + h + " (")) << h;
  }
  for (const auto& h : paid) {
    EXPECT_TRUE(store_->Has(h)) << h;
    EXPECT_EQ(owners->at(h), honest->ID().ToString());
  }
  EXPECT_EQ(prov_->UnleasedUse().second, 0u);
  honest->Close();
  for (auto& t : thieves) t->Close();
}

// The account check against the real center: a fresh key's record is
// refused, a registered box's record is kept.
TEST_F(ProviderCenterTest, RootIndexRecordsOnlyForAccountsOfTheCenter) {
  auto view = std::make_shared<CenterLeases>(client_);
  prov_.reset();
  ProviderDeps deps = depsFor(store_);
  deps.center = view;
  deps.accounts = view;
  prov_ = Provider::New(std::move(deps));
  auto asker = LocalHost(12);
  ConnectTo(*asker, *host_);
  auto put = [&](const Bytes& key) {
    auto r = Ask<protocol::RootIndexStoreResponse>(
        *asker, *host_, protocol::kProtocolRootIndexStore, SignedIndex(key, 1, "index"));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r ? r->Error : "<no answer>";
  };
  Bytes registered = crypto::SigningKeyFromSeed(Bytes(32, 5));
  requester(5);  // registers that key's account
  EXPECT_EQ(put(*crypto::NewSigningKey()), "unknown account");
  EXPECT_EQ(put(registered), "");
  asker->Close();
}

}  // namespace
}  // namespace lodestash::provider
