// The provider answering real streams from other hosts on loopback.
#include "provider/provider.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/ed25519.h"
#include "provider_test_util.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/hex.h"

namespace lodestash::provider {
namespace {

using namespace testing;
namespace proto = protocol;

// Fixture with two connected hosts: a_ runs the provider and b_ sends the requests. SetUp starts
// no provider, because each test needs its own store, limits or state files in place first; a test
// calls start() when those are ready. Requests go over real streams, while the tests also look
// behind the provider through store_, the owner file and the captured log.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = LocalHost(1);
    b_ = LocalHost(2);
    ConnectTo(*b_, *a_);
  }
  void TearDown() override {
    // The provider goes first because it holds a_ as a raw pointer in its deps; closing the hosts
    // while it still ran would leave it working on a closed host.
    prov_.reset();
    for (auto* h : {a_.get(), b_.get()}) h->Close();
  }

  // A capacity of -1 means no bound: the provider then reports -1 as its capacity and INT64_MAX as
  // its free room. Each name is its own folder under dir_, so opening the same name again finds
  // the blocks kept there.
  std::shared_ptr<storage::BlockStore> openStore(const std::string& name, int64_t capacity) {
    auto s = storage::BlockStore::Open(dir_.path() / name, capacity);
    EXPECT_TRUE(s.ok());
    return std::shared_ptr<storage::BlockStore>(std::move(*s));
  }
  std::filesystem::path ownersPath() const { return dir_.path() / "provided.owners.json"; }
  std::filesystem::path rootIndexPath() const { return dir_.path() / "rootindex_store.json"; }

  // Builds the provider on a_ from whatever the test passes; the defaults leave out the center and
  // the account check. A null store is allowed and gives a host that serves root indexes but is no
  // provider. The state files have fixed paths in dir_, so calling prov_.reset() and then start()
  // again acts as a restart on the same files.
  void start(std::shared_ptr<storage::BlockStore> store, Bytes signPub = {},
             std::shared_ptr<LeaseLister> center = nullptr,
             util::Duration interval = util::Duration::zero(), AnnounceLimits limits = {},
             std::shared_ptr<AccountDirectory> accounts = nullptr,
             RootIndexLimits rootLimits = kRootIndexLimits) {
    // The test keeps its own reference before the parameter is moved into the deps below. With it
    // a test can check or place blocks without passing through the provider.
    store_ = store;
    ProviderDeps deps;
    deps.host = a_.get();
    deps.store = std::move(store);
    deps.ownersPath = ownersPath();
    deps.rootIndexPath = rootIndexPath();
    // The same announcer goes to each provider a test starts, so its counts run on across a
    // restart.
    deps.dht = dht_;
    deps.center = std::move(center);
    deps.signPubKey = std::move(signPub);
    deps.economyInterval = interval;
    deps.log = log_.Log();
    deps.announceLimits = limits;
    deps.accounts = std::move(accounts);
    deps.rootIndexLimits = rootLimits;
    prov_ = Provider::New(std::move(deps));
  }

  // Sends one request to the provider, from b_ unless another host is given. An exchange that gets
  // no answer marks the test failed and yields a default response, so the caller's later checks
  // still run. Tests that expect no answer use Ask or rawExchange instead.
  template <class Resp, class Req>
  Resp ask(const char* id, const Req& req, p2p::Host* from = nullptr) {
    auto r = Ask<Resp>(from ? *from : *b_, *a_, id, req);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : Resp{};
  }
  // An unreadable file gives a fixed text instead of a failure, so a before-and-after comparison
  // also works for a file that does not exist yet.
  std::string fileText(const std::filesystem::path& p) {
    auto r = util::ReadFile(p);
    return r ? *r : "<missing>";
  }
  // The owner records on disk: the owner file with its journal folded in.
  std::map<std::string, std::string> owners() {
    // Reading the table file alone could miss records, since recent ones may still be only in the
    // journal; loadOwners takes both into account.
    auto r = loadOwners(ownersPath());
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r ? *r : std::map<std::string, std::string>{};
  }

  // Members are destroyed in reverse order, so the folder outlives the store and the provider that
  // keep their files in it.
  TempDir dir_;
  LogLines log_;
  std::shared_ptr<FakeAnnouncer> dht_ = std::make_shared<FakeAnnouncer>();
  std::unique_ptr<p2p::Host> a_, b_;
  std::shared_ptr<storage::BlockStore> store_;
  std::shared_ptr<Provider> prov_;
};

// The sizes are chosen so that either block fits alone but not both: 2000 + 1500 = 3500 is over
// the 3000 bytes of capacity.
TEST_F(ProviderTest, ReserveStoreAndRetrieveAgainstCapacity) {
  Bytes signPub = Block(32, 9);
  start(openStore("provided", 3000), signPub);
  std::string peerB = b_->ID().ToString();
  Bytes b1 = Block(2000, 1), b2 = Block(1500, 2);
  std::string h1 = HashOf(b1), h2 = HashOf(b2);

  auto stat = ask<proto::StatResponse>(proto::kProtocolStat, proto::StatRequest{});
  EXPECT_TRUE(stat.Provider);
  EXPECT_EQ(stat.CapacityBytes, 3000);
  EXPECT_EQ(stat.FreeBytes, 3000);
  EXPECT_EQ(stat.SignPubKey, signPub);

  // Taken before the request so that it is a lower bound. A reservation lasts 60 seconds; the two
  // extra seconds allowed below cover the rounding to whole seconds and the time the exchange
  // takes.
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto r1 = ask<proto::ReserveResponse>(proto::kProtocolReserve, proto::ReserveRequest{h1, 2000});
  EXPECT_TRUE(r1.OK) << r1.Error;
  EXPECT_GE(r1.ExpiresAtUnix, before + 60);
  EXPECT_LE(r1.ExpiresAtUnix, before + 62);
  // Reserved room leaves the free bytes at once, before any data arrives: 3000 - 2000 = 1000.
  EXPECT_EQ(ask<proto::StatResponse>(proto::kProtocolStat, proto::StatRequest{}).FreeBytes, 1000);

  // Room held for h1 is not given to h2, by reservation or by a plain store.
  auto r2 = ask<proto::ReserveResponse>(proto::kProtocolReserve, proto::ReserveRequest{h2, 1500});
  EXPECT_FALSE(r2.OK);
  EXPECT_EQ(r2.Error, "capacity exceeded");
  EXPECT_EQ(r2.ExpiresAtUnix, 0);
  // A store needs no reservation, but it may only use room not held for others: 1500 bytes do not
  // fit into the remaining 1000.
  auto s2 = ask<proto::StoreResponse>(proto::kProtocolStore, proto::StoreRequest{h2, b2});
  EXPECT_FALSE(s2.OK);
  EXPECT_EQ(s2.Error, "capacity exceeded");
  EXPECT_TRUE(log_.Has("provider: store " + h2 + " failed: capacity exceeded"));

  auto s1 = ask<proto::StoreResponse>(proto::kProtocolStore, proto::StoreRequest{h1, b1});
  EXPECT_TRUE(s1.OK) << s1.Error;
  EXPECT_TRUE(log_.Has("provider: stored block " + h1 + " (2000 bytes)"));
  EXPECT_TRUE(log_.Has("DEBUG provider: Store from " + peerB + " hash=" + h1 + " (2000 bytes) OK"));
  // The store uses up its own reservation, so the 2000 bytes count once: used 2000, free still
  // 3000 - 2000 = 1000. Counting both the reservation and the block would leave nothing free.
  stat = ask<proto::StatResponse>(proto::kProtocolStat, proto::StatRequest{});
  EXPECT_EQ(stat.UsedBytes, 2000);
  EXPECT_EQ(stat.FreeBytes, 1000);
  EXPECT_EQ(owners(), (std::map<std::string, std::string>{{h1, peerB}}));
  // Announcing runs apart from the answer to the store, so the test waits for it before looking at
  // what the announcer received.
  prov_->WaitAnnouncements();
  EXPECT_EQ(dht_->Hashes(), std::vector<std::string>{h1});

  auto got = ask<proto::RetrieveResponse>(proto::kProtocolRetrieve, proto::RetrieveRequest{h1});
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Data, b1);
  // Both attempts to place h2 were refused, so it must not be found, and no data may come with the
  // answer.
  auto missing = ask<proto::RetrieveResponse>(proto::kProtocolRetrieve, proto::RetrieveRequest{h2});
  EXPECT_FALSE(missing.Found);
  EXPECT_TRUE(missing.Data.empty());
  EXPECT_EQ(missing.Error, "block not found");
}

// The store has no capacity bound, so each refusal here comes from the request itself and not from
// a lack of room.
TEST_F(ProviderTest, RefusesInvalidReservesAndMislabelledBlocks) {
  start(openStore("provided", -1));
  Bytes data = Block(100, 3);
  std::string h = HashOf(data);
  // A reservation larger than any block can hold nothing a store could fill.
  const proto::ReserveRequest invalid[] = {{h, 0},
                                           {h, -5},
                                           {"", 10},
                                           {h, static_cast<int64_t>(proto::kMaxBlockBytes) + 1},
                                           {h, INT64_MAX}};
  // All five get the same answer. The log check after the loop picks out the third, with the empty
  // hash and 10 bytes, to show that the refused values are logged.
  for (const auto& req : invalid) {
    auto r = ask<proto::ReserveResponse>(proto::kProtocolReserve, req);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, "invalid reserve request");
  }
  EXPECT_TRUE(log_.Has("DEBUG provider: Reserve from " + b_->ID().ToString() +
                       " REFUSED \u2014 invalid request (hash=\"\" bytes=10)"));

  // Data that does not hash to its name is not kept under that name.
  Bytes other = Block(100, 4);
  auto s = ask<proto::StoreResponse>(proto::kProtocolStore, proto::StoreRequest{h, other});
  EXPECT_FALSE(s.OK);
  EXPECT_EQ(s.Error, kErrHashMismatch);
  EXPECT_FALSE(store_->Has(h));
  // A name that is no hash at all is refused too. The test asks only for some error text, since
  // which check refuses it is not fixed here.
  auto bad = ask<proto::StoreResponse>(proto::kProtocolStore, proto::StoreRequest{"../x", other});
  EXPECT_FALSE(bad.OK);
  EXPECT_FALSE(bad.Error.empty());
}

// Ownership goes to the first peer that stores a block, and only that peer may delete it. The test
// walks one block through a foreign delete, the owner's delete, and being held with no owner
// recorded.
TEST_F(ProviderTest, DeleteOnlyByTheRecordedOwner) {
  auto c = LocalHost(3);
  ConnectTo(*c, *a_);
  start(openStore("provided", -1));
  Bytes data = Block(500, 5);
  std::string h = HashOf(data);
  ASSERT_TRUE(ask<proto::StoreResponse>(proto::kProtocolStore, proto::StoreRequest{h, data}).OK);
  // A second peer that stores the same block (anyone who could read it can)
  // is answered OK but does not become its owner, so it cannot delete it.
  ASSERT_TRUE(
      ask<proto::StoreResponse>(proto::kProtocolStore, proto::StoreRequest{h, data}, c.get()).OK);
  // The second store was answered OK, yet the record still names b_: a later store of a held block
  // does not replace an existing owner.
  EXPECT_EQ(owners(), (std::map<std::string, std::string>{{h, b_->ID().ToString()}}));

  auto byC = ask<proto::DeleteResponse>(proto::kProtocolDelete, proto::DeleteRequest{h}, c.get());
  EXPECT_FALSE(byC.OK);
  EXPECT_EQ(byC.Error, "not authorized to delete this block");
  EXPECT_TRUE(log_.Has("provider: refused delete of " + h + " from " + c->ID().ToString() +
                       " (not the recorded owner)"));
  EXPECT_TRUE(store_->Has(h));

  auto byB = ask<proto::DeleteResponse>(proto::kProtocolDelete, proto::DeleteRequest{h});
  EXPECT_TRUE(byB.OK) << byB.Error;
  EXPECT_FALSE(store_->Has(h));
  // The owner record must go together with the block. If it stayed, the hash would still belong to
  // b_ when the block came back later.
  EXPECT_TRUE(owners().empty());
  EXPECT_TRUE(log_.Has("provider: deleted block " + h + " (requested by owner " +
                       b_->ID().ToString() + ")"));

  // Not held: OK for anyone. Held without an owner record: nobody may delete
  // it, until a peer stores it and so becomes its owner.
  EXPECT_TRUE(ask<proto::DeleteResponse>(proto::kProtocolDelete, proto::DeleteRequest{h}).OK);
  // Putting the block straight into the store passes by the provider, which is how a held block
  // without an owner record comes about here.
  ASSERT_TRUE(store_->Put(h, data));
  EXPECT_FALSE(
      ask<proto::DeleteResponse>(proto::kProtocolDelete, proto::DeleteRequest{h}, c.get()).OK);
  // The block is already held, but no owner is recorded, so this store makes the third host its
  // owner and the delete that follows is allowed.
  ASSERT_TRUE(
      ask<proto::StoreResponse>(proto::kProtocolStore, proto::StoreRequest{h, data}, c.get()).OK);
  EXPECT_TRUE(
      ask<proto::DeleteResponse>(proto::kProtocolDelete, proto::DeleteRequest{h}, c.get()).OK);
  c->Close();
}

TEST_F(ProviderTest, RootIndexKeepsOnlyStrictlyNewerSignedRecords) {
  start(nullptr);  // served without a provider store
  auto key = crypto::NewSigningKey();
  ASSERT_TRUE(key.ok());
  struct Step {
    uint64_t seq;
    std::string wantError;
  };
  // Runs in order against one key: 5 is the first record, 5 again is equal and refused, 4 is older
  // and refused, and 6 is newer than the 5 still held and replaces it.
  const Step steps[] = {{5, ""},
                        {5, "sequence not newer than existing record"},
                        {4, "sequence not newer than existing record"},
                        {6, ""}};
  for (const auto& st : steps) {
    auto r = ask<proto::RootIndexStoreResponse>(
        proto::kProtocolRootIndexStore,
        SignedIndex(*key, st.seq, "index-" + std::to_string(st.seq)));
    EXPECT_EQ(r.OK, st.wantError.empty()) << st.seq;
    EXPECT_EQ(r.Error, st.wantError) << st.seq;
  }

  // One byte short and without a signature, this record has two faults. The answer names the key,
  // so the key's length is checked before the signature.
  auto shortKey = SignedIndex(*key, 9, "x");
  shortKey.PubKey.pop_back();
  shortKey.Signature.clear();
  EXPECT_EQ(ask<proto::RootIndexStoreResponse>(proto::kProtocolRootIndexStore, shortKey).Error,
            "invalid pubkey");
  // Sequence 10 is newer than the held 6, so only the changed payload can be the reason for the
  // refusal: the signature was made over "x".
  auto forged = SignedIndex(*key, 10, "x");
  forged.Payload = ToBytes("y");
  EXPECT_EQ(ask<proto::RootIndexStoreResponse>(proto::kProtocolRootIndexStore, forged).Error,
            "signature does not verify");

  Bytes pub = crypto::PublicKeyOf(*key);
  auto fetched = ask<proto::RootIndexFetchResponse>(proto::kProtocolRootIndexFetch,
                                                    proto::RootIndexFetchRequest{pub});
  EXPECT_TRUE(fetched.Found);
  EXPECT_EQ(fetched.Sequence, 6u);
  EXPECT_EQ(fetched.Payload, ToBytes("index-6"));
  // The stored signature comes back with the record, so a reader can check for itself that the
  // key's owner signed this sequence and payload, without relying on the provider.
  EXPECT_TRUE(
      crypto::Verify(pub, proto::RootIndexSignedMessage(6, fetched.Payload), fetched.Signature));
  // An unknown key is a normal answer and no error: not found, sequence 0 and all other fields
  // empty.
  auto none = ask<proto::RootIndexFetchResponse>(proto::kProtocolRootIndexFetch,
                                                 proto::RootIndexFetchRequest{Bytes(32, 7)});
  EXPECT_FALSE(none.Found);
  EXPECT_EQ(none.Sequence, 0u);
  EXPECT_TRUE(none.Payload.empty() && none.Signature.empty() && none.Error.empty());

  // A provider built later on the same file serves what was held, and has
  // folded the journal into the file, which keeps its one-object form.
  prov_.reset();
  start(nullptr);
  EXPECT_EQ(ask<proto::RootIndexFetchResponse>(proto::kProtocolRootIndexFetch,
                                               proto::RootIndexFetchRequest{pub})
                .Sequence,
            6u);
  std::string hex = util::HexEncode(pub);
  // Compared as exact text, so a change in field order, spacing or encoding shows up here. Keys
  // are hex, payload and signature are base64, and only the newest record of the key is left.
  EXPECT_EQ(fileText(rootIndexPath()), "{\"" + hex + "\":{\"sequence\":6,\"payload\":\"" +
                                           util::Base64Encode(ToBytes("index-6")) +
                                           "\",\"signature\":\"" +
                                           util::Base64Encode(fetched.Signature) + "\"}}");
}

// An attacker reserving for endless fresh hashes, or the whole capacity at
// once, holds at most its own share; an honest peer reserves and stores
// meanwhile.
TEST_F(ProviderTest, ReservationsAreBoundedPerPeer) {
  // Large enough that the room never runs out in this test; the refusals below then come from the
  // limits for one peer, with their own error text.
  const int64_t capacity = int64_t{1} << 30;
  start(openStore("provided", capacity));
  auto mallory = LocalHost(3);
  ConnectTo(*mallory, *a_);
  auto reserve = [&](p2p::Host* from, const std::string& h, int64_t bytes) {
    return ask<proto::ReserveResponse>(proto::kProtocolReserve, proto::ReserveRequest{h, bytes},
                                       from);
  };
  // A single request for the whole capacity is more than one block can hold, so it fails as
  // invalid before the peer's share matters. It also uses up none of that share, as the exact
  // count below shows.
  auto refusedWhole = reserve(mallory.get(), HashOf(Block(8, 200)), capacity);
  EXPECT_EQ(refusedWhole.Error, "invalid reserve request");

  // One byte each for fresh hashes: the first kReservationLimits.perHolder go through.
  int accepted = 0;
  std::string lastError;
  // Goes 20 past the limit so that both sides are seen. Each name is a number padded to 64 hex
  // digits, which looks like a hash and differs on each turn.
  for (size_t i = 0; i < kReservationLimits.perHolder + 20; ++i) {
    auto r = reserve(mallory.get(), fmt::format("{:064x}", 0xbad0000 + i), 1);
    if (r.OK)
      ++accepted;
    else
      lastError = r.Error;
  }
  EXPECT_EQ(accepted, static_cast<int>(kReservationLimits.perHolder));
  EXPECT_EQ(lastError, "too many reservations");

  // Whole blocks: the peer's bytes stay within its share.
  auto trudy = LocalHost(4);
  ConnectTo(*trudy, *a_);
  int64_t held = 0;
  // The 200 turns are only an upper end; the loop stops at the first refusal. The limit by count
  // and the limit by bytes give the same error text, so the check on the sum below is what covers
  // the bytes.
  for (int i = 0; i < 200; ++i) {
    auto r = reserve(trudy.get(), fmt::format("{:064x}", 0xbeef0000 + i),
                     static_cast<int64_t>(proto::kMaxBlockBytes));
    if (!r.OK) {
      EXPECT_EQ(r.Error, "too many reservations");
      break;
    }
    held += static_cast<int64_t>(proto::kMaxBlockBytes);
  }
  EXPECT_LE(held, kReservationLimits.bytesPerHolder);
  // Bound for both peers together: the first holds at most perHolder reservations of one byte
  // each, the second at most bytesPerHolder bytes.
  EXPECT_LE(store_->Reserved(std::chrono::system_clock::now()),
            static_cast<int64_t>(kReservationLimits.perHolder) + kReservationLimits.bytesPerHolder);

  // The honest peer reserves and stores as usual.
  Bytes data = Block(4096, 7);
  // A null host means b_, which has made no reservation so far; the full shares of the other two
  // peers must not count against it.
  auto mine = reserve(nullptr, HashOf(data), static_cast<int64_t>(data.size()));
  EXPECT_TRUE(mine.OK) << mine.Error;
  EXPECT_TRUE(
      ask<proto::StoreResponse>(proto::kProtocolStore, proto::StoreRequest{HashOf(data), data}).OK);
  mallory->Close();
  trudy->Close();
}

// Fresh keys from one peer run into that peer's bound, and the total bound
// holds for all peers; puts only append to the journal, never rewrite the
// table file; an honest peer's own record is stored and updated meanwhile.
TEST_F(ProviderTest, RootIndexRecordsAreBoundedPerPeerAndInTotal) {
  // Small numbers so that each bound is reached within a few puts: two records or 4096 bytes for
  // one peer, four records in total. The total of 1 MiB is far off and plays no part.
  RootIndexLimits limits{/*perPeer=*/2, /*bytesPerPeer=*/4096, /*total=*/4, /*totalBytes=*/1 << 20};
  start(nullptr, {}, nullptr, util::Duration::zero(), {}, nullptr, limits);
  auto mallory = LocalHost(3);
  ConnectTo(*mallory, *a_);
  // Returns only the error text, where empty means stored. The record's size is set by the payload
  // length, so the count and byte bounds can be tried apart from each other.
  auto put = [&](p2p::Host* from, const Bytes& key, uint64_t seq, size_t bytes) {
    return ask<proto::RootIndexStoreResponse>(proto::kProtocolRootIndexStore,
                                              SignedIndex(key, seq, Bytes(bytes, 1)), from)
        .Error;
  };
  auto freshKey = [] { return *crypto::NewSigningKey(); };
  const std::string tableBefore = fileText(rootIndexPath());

  EXPECT_EQ(put(mallory.get(), freshKey(), 1, 10), "");
  EXPECT_EQ(put(mallory.get(), freshKey(), 1, 10), "");
  // Each turn uses a new key, so each would be a new record. The peer already has its two, and
  // repeated refusals must not free a place.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(put(mallory.get(), freshKey(), 1, 10), "root index limit reached") << i;
  }
  // A record bigger than a peer's byte share is refused even as its first.
  auto trudy = LocalHost(4);
  ConnectTo(*trudy, *a_);
  // 5000 bytes are over the 4096 allowed for one peer, although this peer holds nothing yet and
  // the table still has room.
  EXPECT_EQ(put(trudy.get(), freshKey(), 1, 5000), "root index limit reached");

  // The honest peer's own record goes in and is replaced by newer ones.
  Bytes mine = freshKey();
  // The second put has the same key and a newer sequence, so it replaces the first and the peer
  // still holds one record, not two.
  EXPECT_EQ(put(nullptr, mine, 1, 100), "");
  EXPECT_EQ(put(nullptr, mine, 2, 200), "");
  auto fetched = ask<proto::RootIndexFetchResponse>(
      proto::kProtocolRootIndexFetch, proto::RootIndexFetchRequest{crypto::PublicKeyOf(mine)});
  EXPECT_EQ(fetched.Sequence, 2u);
  // Four records held: the total bound refuses a fresh key from anyone.
  EXPECT_EQ(put(trudy.get(), freshKey(), 1, 10), "");
  // The table now holds 2 + 1 + 1 = 4 records. This peer has only one of its two, so it is the
  // total that refuses the next key.
  EXPECT_EQ(put(trudy.get(), freshKey(), 1, 10), "root index limit reached");
  // Five puts were accepted since the text was taken, and the table file is still the same.
  // Writing the whole table for each put would make the cost of one small record grow with the
  // table.
  EXPECT_EQ(fileText(rootIndexPath()), tableBefore);
  mallory->Close();
  trudy->Close();
}

// With a center, records only for keys it has accounts for; its answers are
// remembered, so an honest box's republishing does not ask it again, and
// with the center down a known key is still served.
TEST_F(ProviderTest, RootIndexRecordsOnlyForKeysTheCenterKnows) {
  auto accounts = std::make_shared<FakeAccounts>();
  start(nullptr, {}, nullptr, util::Duration::zero(), {}, accounts);
  Bytes honest = *crypto::NewSigningKey();
  accounts->Add(util::HexEncode(crypto::PublicKeyOf(honest)));
  auto put = [&](const Bytes& key, uint64_t seq) {
    return ask<proto::RootIndexStoreResponse>(proto::kProtocolRootIndexStore,
                                              SignedIndex(key, seq, "index"))
        .Error;
  };
  // Each turn has a new key, so each asks the center once, and the refusal names the account
  // rather than the signature or a limit.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(put(*crypto::NewSigningKey(), 1), "unknown account");
  EXPECT_EQ(put(honest, 1), "");
  accounts->SetDown(true);
  // Works with the center down because the answer for this key was remembered from the first put;
  // only the sequence has to be newer.
  EXPECT_EQ(put(honest, 2), "");
  // Five unknown keys and the first put of the known one make six questions; the second put of the
  // known key added none.
  EXPECT_EQ(accounts->Asked(), 6);
  // A key the center has not answered for is refused while the center is down. The error differs
  // from "unknown account", so the sender can tell a failed check from a firm no.
  std::string down = put(*crypto::NewSigningKey(), 1);
  EXPECT_EQ(down, "account check failed: center unreachable");
}

// Without a store the streams are still answered, each with "not a provider" and not with a reset.
// The second half attaches stores while the provider runs.
TEST_F(ProviderTest, NotAProviderUntilAStoreIsAttached) {
  start(nullptr);
  auto stat = ask<proto::StatResponse>(proto::kProtocolStat, proto::StatRequest{});
  // Compares the encoded text and not just the fields, which also shows that an empty signing key
  // is left out of the message altogether.
  EXPECT_EQ(proto::Encode(stat),
            R"({"provider":false,"capacity_bytes":0,"used_bytes":0,"free_bytes":0})");
  std::string h = HashOf(Block(10, 1));
  // Zero bytes would be an invalid request for a real provider. The answer shows that the missing
  // store is noticed first.
  EXPECT_EQ(ask<proto::ReserveResponse>(proto::kProtocolReserve, proto::ReserveRequest{h, 0}).Error,
            "not a provider");
  EXPECT_EQ(
      ask<proto::StoreResponse>(proto::kProtocolStore, proto::StoreRequest{h, Block(10, 1)}).Error,
      "not a provider");
  auto ret = ask<proto::RetrieveResponse>(proto::kProtocolRetrieve, proto::RetrieveRequest{h});
  EXPECT_FALSE(ret.Found);
  EXPECT_EQ(ret.Error, "not a provider");
  EXPECT_EQ(ask<proto::DeleteResponse>(proto::kProtocolDelete, proto::DeleteRequest{h}).Error,
            "not a provider");
  EXPECT_EQ(dht_->Roles(), 0);

  // Attaching a store that already holds blocks announces the role and each block.
  auto store = openStore("provided", -1);
  Bytes x = Block(10, 1), y = Block(20, 2);
  // Both blocks are put in before the store is attached, so no store request announced them and
  // only SetStore can cause the announcements awaited below.
  ASSERT_TRUE(store->Put(HashOf(x), x));
  ASSERT_TRUE(store->Put(HashOf(y), y));
  prov_->SetStore(store, ownersPath());
  auto want = std::set<std::string>{HashOf(x), HashOf(y)};
  EXPECT_TRUE(dht_->WaitRoles(1));
  EXPECT_TRUE(dht_->WaitAnnounced(want));
  auto got = dht_->Hashes();
  // Compared as sets because the order of announcements is not fixed; equality also shows that
  // nothing else was announced.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);

  stat = ask<proto::StatResponse>(proto::kProtocolStat, proto::StatRequest{});
  EXPECT_TRUE(stat.Provider);
  EXPECT_EQ(stat.CapacityBytes, -1);
  // Blocks that were there before attaching count as used: 10 + 20 = 30 bytes.
  EXPECT_EQ(stat.UsedBytes, 30);
  EXPECT_EQ(stat.FreeBytes, INT64_MAX);

  // Replacing the store starts no second round of announcements: once the
  // provider is gone, every task it started has run, and the role was
  // announced once.
  prov_->SetStore(openStore("other", 0), dir_.path() / "other.owners.json");
  EXPECT_EQ(ask<proto::StatResponse>(proto::kProtocolStat, proto::StatRequest{}).CapacityBytes, 0);
  prov_.reset();
  EXPECT_EQ(dht_->Roles(), 1);
}

// Sends raw bytes as a request and reports whether any answer came back.
util::Result<std::string> rawExchange(p2p::Host& from, const p2p::Host& to, const char* id,
                                      const std::string& bytes) {
  auto d = TestDeadline();
  LS_TRY(p2p::StreamPtr s, from.NewStream(d, to.ID(), id));
  (void)s->Write(d, AsBytes(bytes));
  (void)s->CloseWrite();
  // The results of the two writes are dropped because the provider may reset the stream while they
  // are still going on. The read decides: a reset comes back as an error to the caller, and an
  // answer of up to 1 MiB as its text.
  LS_TRY(proto::RawMessage m, proto::ReadMessage(d, *s, 1 << 20));
  return std::string(m.Text());
}

TEST_F(ProviderTest, UnreadableRequestsResetTheStreamAndExtraBytesAreIgnored) {
  start(openStore("provided", -1));
  std::string peerB = b_->ID().ToString();

  // The request is complete after the first JSON value, so what follows on the stream neither
  // spoils it nor counts as a second request; one answer comes back.
  auto answered = rawExchange(*b_, *a_, proto::kProtocolStat, "{}\n{\"more\":1} trailing junk");
  ASSERT_TRUE(answered.ok()) << answered.error().Message();
  EXPECT_EQ(
      *answered,
      R"({"provider":true,"capacity_bytes":-1,"used_bytes":0,"free_bytes":9223372036854775807})");

  // The write side is closed in the middle of the value, so the provider sees the end of the
  // stream too early and resets it without an answer.
  EXPECT_FALSE(rawExchange(*b_, *a_, proto::kProtocolStore, "{\"hash\":").ok());
  EXPECT_FALSE(
      rawExchange(*b_, *a_, proto::kProtocolReserve, "{\"hash\":\"h\",\"bytes\":\"9\"}").ok());
  // Larger than any legitimate message: refused before it is all buffered.
  EXPECT_FALSE(rawExchange(*b_, *a_, proto::kProtocolStore,
                           "{\"hash\":\"h\",\"data\":\"" + std::string(9 << 20, 'A'))
                   .ok());
  // All three requests look alike to the sender, a stream without an answer. Only the provider's
  // log tells the causes apart: cut off, wrong type for a field, or over the size limit.
  EXPECT_TRUE(log_.Has("DEBUG provider: Store from " + peerB + " READ FAILED: unexpected EOF"));
  EXPECT_TRUE(log_.HasPrefix("DEBUG provider: Reserve from " + peerB + " READ FAILED: json: "));
  EXPECT_TRUE(log_.Has("DEBUG provider: Store from " + peerB + " READ FAILED: message too large"));
  // The host still answers afterwards.
  EXPECT_TRUE(ask<proto::StatResponse>(proto::kProtocolStat, proto::StatRequest{}).Provider);
}

TEST_F(ProviderTest, TheLargestBlockAndARootIndexPastTheBlockLimitsGoThrough) {
  start(openStore("provided", -1));
  Bytes block = Block(proto::kMaxBlockBytes, 6);
  std::string h = HashOf(block);
  ASSERT_TRUE(ask<proto::StoreResponse>(proto::kProtocolStore, proto::StoreRequest{h, block}).OK);
  EXPECT_EQ(ask<proto::RetrieveResponse>(proto::kProtocolRetrieve, proto::RetrieveRequest{h}).Data,
            block);

  // A root index of a space with some 100,000 chunks.
  auto key = crypto::NewSigningKey();
  ASSERT_TRUE(key.ok());
  // 10 MiB is more than the 9 MiB that were too large for a store request in the test above: each
  // protocol has its own size limit, and a change to one must not shrink the other.
  Bytes payload = Block(10 << 20, 7);
  auto stored = ask<proto::RootIndexStoreResponse>(proto::kProtocolRootIndexStore,
                                                   SignedIndex(*key, 1, payload));
  EXPECT_TRUE(stored.OK) << stored.Error;
  auto fetched = ask<proto::RootIndexFetchResponse>(
      proto::kProtocolRootIndexFetch, proto::RootIndexFetchRequest{crypto::PublicKeyOf(*key)});
  EXPECT_EQ(fetched.Sequence, 1u);
  EXPECT_TRUE(fetched.Payload == payload);
}

// Sends the start of a request and then filler until `total` bytes, without
// ever ending the value.
void sendUnfinished(p2p::Host& from, const p2p::Host& to, const char* id, size_t total) {
  const std::string start = "{\"hash\":\"";
  std::string filler(std::min<size_t>(total, 1 << 20), 'A');
  auto d = TestDeadline();
  auto s = from.NewStream(d, to.ID(), id);
  // This ends only the helper, not the test that called it, though the test is marked as failed.
  ASSERT_TRUE(s.ok()) << s.error().Message();
  if (!(*s)->Write(d, AsBytes(start))) return;
  // The last piece is cut so that exactly `total` bytes go out. With a total of 1000 the start
  // takes 9 bytes and the filler, also 1000 long, is cut to 991.
  for (size_t sent = start.size(); sent < total;) {
    size_t n = std::min(filler.size(), total - sent);
    if (!(*s)->Write(d, AsBytes(std::string_view(filler).substr(0, n)))) return;  // reset: refused
    sent += n;
  }
  (void)(*s)->CloseWrite();
  // The caller checks the log as soon as this returns. Without waiting here it could look before
  // the provider had read up to its limit.
  uint8_t buf[16];
  (void)(*s)->Read(d, buf);  // until the provider resets the stream
}

TEST_F(ProviderTest, ARequestOverItsLimitIsRefusedAndTheNextOneServed) {
  start(openStore("provided", -1));
  std::string peerB = b_->ID().ToString();
  Bytes data = Block(100, 1);
  std::string h = HashOf(data);
  // One protocol, the name the log gives it, and a valid request that must still succeed right
  // after the oversized one.
  struct Case {
    const char* id;
    const char* name;
    std::function<bool()> honest;
  };
  // The order matters: the valid Store puts the block in place that the valid Retrieve then asks
  // for, so Retrieve has to stay behind Store.
  const Case cases[] = {
      {proto::kProtocolStat, "Stat",
       [&] {
         return ask<proto::StatResponse>(proto::kProtocolStat, proto::StatRequest{}).Provider;
       }},
      {proto::kProtocolStore, "Store",
       [&] {
         return ask<proto::StoreResponse>(proto::kProtocolStore, proto::StoreRequest{h, data}).OK;
       }},
      {proto::kProtocolRetrieve, "Retrieve",
       [&] {
         return ask<proto::RetrieveResponse>(proto::kProtocolRetrieve, proto::RetrieveRequest{h})
             .Found;
       }},
      {proto::kProtocolRootIndexStore, "RootIndexStore",
       [&] {
         auto key = crypto::NewSigningKey();
         return key.ok() && ask<proto::RootIndexStoreResponse>(proto::kProtocolRootIndexStore,
                                                               SignedIndex(*key, 1, "index"))
                                .OK;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // One byte over the limit is the smallest size that must be refused, so a limit that is off by
    // one shows up here.
    sendUnfinished(*b_, *a_, c.id, proto::LimitsFor(c.id).request + 1);
    EXPECT_TRUE(log_.Has(
        fmt::format("DEBUG provider: {} from {} READ FAILED: message too large", c.name, peerB)));
    EXPECT_TRUE(c.honest());
  }
  // A block a little too large for its message is refused the same way.
  Bytes big = Block(proto::kMaxBlockBytes + 4096, 2);
  // Calls Ask directly because no answer is the expected result, which the fixture's ask() would
  // record as a failure.
  EXPECT_FALSE(Ask<proto::StoreResponse>(*b_, *a_, proto::kProtocolStore,
                                         proto::StoreRequest{HashOf(big), big})
                   .ok());
  EXPECT_FALSE(store_->Has(HashOf(big)));
}

// Announcements that find the queue full are dropped rather than kept in memory, and a later
// catch-up pass announces the blocks they were for. The limits are tiny so that 20 stores overrun
// them.
TEST_F(ProviderTest, ABurstOfStoresBehindASlowDhtIsAnnouncedInTheEnd) {
  start(openStore("provided", -1), {}, nullptr, util::Duration::zero(),
        {.maxQueued = 3, .parallel = 2, .passDepth = 2});
  // From here announcements get stuck in the announcer, so the two running ones do not finish and
  // the queue fills up behind them.
  dht_->Hold();
  std::set<std::string> stored;
  for (int i = 0; i < 20; ++i) {
    Bytes data = Block(64, static_cast<uint8_t>(i));
    // Stores are answered OK even though no announcement can finish: a slow DHT must not hold up
    // the peers that store blocks.
    ASSERT_TRUE(
        ask<proto::StoreResponse>(proto::kProtocolStore, proto::StoreRequest{HashOf(data), data})
            .OK);
    stored.insert(HashOf(data));
  }
  auto st = prov_->Announcements();
  EXPECT_LE(st.peakWaiting, 3u);
  // At most 2 announcements are running and 3 waiting, so of the 20 at least 20 - 2 - 3 = 15 found
  // no place.
  EXPECT_GE(st.dropped, 20u - 2 - 3);
  EXPECT_TRUE(log_.HasPrefix("provider: dht announcements behind: "));

  dht_->Release();
  // Waits for all 20 hashes, including those whose announcements were dropped; only the catch-up
  // pass can bring those.
  EXPECT_TRUE(dht_->WaitAnnounced(stored));
  EXPECT_TRUE(log_.HasPrefix("provider: dht catch-up: announcing the blocks stored since "));
  EXPECT_LE(dht_->MaxInFlight(), 2u);
  // The peak covers the whole run, so this also shows that the catch-up pass keeps to the same
  // queue limit and does not fill it with all it has to announce.
  EXPECT_LE(prov_->Announcements().peakWaiting, 3u);
}

TEST_F(ProviderTest, UnreadableStateFilesStartFreshAndAreOverwritten) {
  // Both files are damaged before start(), since the provider reads them while it is being built.
  // It must come up all the same, with empty records and a log line for each file.
  ASSERT_TRUE(util::WriteFileAtomic(ownersPath(), std::string_view("{not json")));
  ASSERT_TRUE(util::WriteFileAtomic(rootIndexPath(), std::string_view("[1,2")));
  start(openStore("provided", -1));
  EXPECT_TRUE(log_.HasPrefix("provider: load owner records failed, starting fresh: "));
  EXPECT_TRUE(log_.HasPrefix("provider: load root index store failed, starting fresh: "));
  Bytes data = Block(64, 8);
  ASSERT_TRUE(
      ask<proto::StoreResponse>(proto::kProtocolStore, proto::StoreRequest{HashOf(data), data}).OK);
  // The new record can be read back, so the damaged text is gone from the owner file and does not
  // stand in the way of later loads.
  EXPECT_EQ(owners(), (std::map<std::string, std::string>{{HashOf(data), b_->ID().ToString()}}));
}

// A lease list that the test sets by hand, with a switch that makes the center seem unreachable.
// The provider's own loop asks it while the test changes it, so all access goes through mu.
class FakeLeases : public LeaseLister {
 public:
  util::Result<std::vector<centerapi::LeaseStatus>> LeasesForProvider(
      const util::Context&) override {
    std::lock_guard lock(mu);
    ++calls;
    if (fail) return util::Error::New("center unreachable");
    // The list is copied into the result while the lock is held, so the pass works on a fixed list
    // even if the test replaces it meanwhile.
    return leases;
  }
  std::mutex mu;
  std::vector<centerapi::LeaseStatus> leases;  // guarded by mu
  bool fail = false;                           // guarded by mu
  int calls = 0;                               // guarded by mu
};

TEST_F(ProviderTest, EvictionRemovesOnlyBlocksWhoseLeasesAllEnded) {
  auto center = std::make_shared<FakeLeases>();
  // With 20 ms between passes the loop runs many times during the test, next to the pass the test
  // calls itself; the expectations must therefore hold after one pass or several.
  start(openStore("provided", -1), {}, center, 20ms);
  std::map<std::string, std::string> h;
  for (const char* name : {"mixed", "exhausted", "gone", "pending", "cancelled", "unlisted"}) {
    // The map's size before the entry is added gives each block its own seed, 1 to 6, and so its
    // own hash.
    Bytes data = Block(40, static_cast<uint8_t>(h.size() + 1));
    h[name] = HashOf(data);
    // This block gets a lease in the list below but is never stored, which covers an ended lease
    // for a block the provider does not hold.
    if (std::string(name) != "gone") {
      ASSERT_TRUE(
          ask<proto::StoreResponse>(proto::kProtocolStore, proto::StoreRequest{h[name], data}).OK);
    }
  }
  {
    std::lock_guard lock(center->mu);
    center->fail = true;
  }
  prov_->EvictionPass(util::Context::Background());
  EXPECT_TRUE(log_.Has("provider: list leases for eviction failed: center unreachable"));
  {
    std::lock_guard lock(center->mu);
    // The switch and the list change under one lock, so a pass sees either the failure or the full
    // list and nothing in between.
    center->fail = false;
    // Only "exhausted" has nothing but closed and exhausted leases on a block that is held.
    // "mixed" keeps its block through the active lease, and the blocks with a pending lease, a
    // cancelled lease or none are still held at the end of this test.
    center->leases = {
        {"L1", h["mixed"], "req", "closed", 0, ""},
        {"L2", h["mixed"], "req", "active", 10, ""},
        {"L3", h["exhausted"], "req", "exhausted", 0, ""},
        {"L4", h["gone"], "req", "closed", 0, ""},
        {"L5", h["pending"], "req", "pending", 5, ""},
        {"L6", h["cancelled"], "req", "cancelled", 0, ""},
        {"L7", h["exhausted"], "req", "closed", 0, ""},
    };
  }
  // The loop runs on its own every interval.
  const std::string evicted =
      "provider: evicted block " + h["exhausted"] + " (lease L3 exhausted, unpaid)";
  // The eviction happens on the loop's own time, so the test waits for its log line. The checks
  // that follow rely on the block and its owner record being gone once that line is logged.
  ASSERT_TRUE(log_.WaitFor([&](const LogLines::Lines& l) {
    return std::find(l.begin(), l.end(), evicted) != l.end();
  })) << ::testing::PrintToString(log_);
  EXPECT_FALSE(store_->Has(h["exhausted"]));
  // Two ended leases name this block, L3 and L7. It is evicted once, and the log line names the
  // first of them in the list.
  EXPECT_FALSE(log_.HasPrefix("provider: evicted block " + h["exhausted"] + " (lease L7"));
  for (const char* kept : {"mixed", "pending", "cancelled", "unlisted"}) {
    EXPECT_TRUE(store_->Has(h[kept])) << kept;
  }
  // Eviction takes the owner record along with the block, while the record of a block that stays
  // is left alone.
  EXPECT_EQ(owners().count(h["exhausted"]), 0u);
  EXPECT_EQ(owners().count(h["mixed"]), 1u);
}

}  // namespace
}  // namespace lodestash::provider
