// The root index on a loopback network: publication to the official node
// with its digest short-cut and its sequence rule, recovery that takes the
// newest record whose signature verifies and only adds or repairs
// manifests, records that cannot be used, and the whole recovery drill from
// a recovery phrase on a fresh data folder.
#include "client_net_fixture.h"
#include "client/root_index_payload.h"
#include "crypto/mnemonic.h"
#include "root_index_records.h"

namespace lodestash::client::testing {
namespace {

// These helpers read and write root index records on a node directly, so a test can set up what a
// node holds and check what was published without relying on the publish and recover calls under
// test. They go through client_, so a client must exist before any of them is called.
class ClientRootIndexTest : public ClientNetTest {
 protected:
  // The record the official node holds for the box's key.
  protocol::RootIndexFetchResponse held(ProviderBox& node) {
    // A failed fetch is recorded by EXPECT and an empty response comes back, so the caller runs
    // on.
    Deadline d(20s);
    auto r = client_->rootIndex().fetchRootIndexFrom(d, node.host->ID(),
                                                     crypto::PublicKeyOf(net_->clientSignKey));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : protocol::RootIndexFetchResponse{};
  }
  // Fetches the record, decrypts it with the master key, then decodes the list. A step that fails
  // also gives an empty list, so an empty result means an empty space only when no EXPECT here has
  // failed.
  std::vector<FileManifest> heldManifests(ProviderBox& node) {
    auto rec = held(node);
    auto plain = crypto::Decrypt(net_->masterKey, rec.Payload);
    EXPECT_TRUE(plain.ok());
    if (!plain.ok()) return {};
    auto list = DecodeRootIndexPayload(AsString(*plain));
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<FileManifest>{};
  }
  // Returns the raw text, so comparing it with "1" also rules out a trailing newline.
  std::string seqFile() {
    auto t = util::ReadFile(net_->clientDir / "rootindex_seq.txt");
    return t ? *t : "<missing>";
  }
  ::testing::AssertionResult store(ProviderBox& node, const protocol::RootIndexStoreRequest& rec) {
    Deadline d(20s);
    // The connection comes first, and the record is sent only if that worked; st then holds the
    // first error of the two steps.
    auto st = ConnectHosts(*net_->clientHost, *node.host);
    if (st) st = client_->rootIndex().storeRootIndexOn(d, node.host->ID(), rec);
    if (st) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << st.error().Message();
  }
  std::string payloadOf(const std::vector<FileManifest>& list) {
    std::vector<ManifestPtr> ptrs;
    for (const auto& m : list) ptrs.push_back(std::make_shared<FileManifest>(m));
    return EncodeRootIndexPayload(ptrs);
  }
  // Recovery that finds no usable record tries again until its deadline. The short pause lets
  // several rounds fit into the one second that one case below allows.
  static Tuning fastRecovery() {
    Tuning t;
    t.recoverRetryPause = 50ms;
    return t;
  }
};

TEST_F(ClientRootIndexTest, PublishesOnlyWhatChangedWithARisingSequence) {
  // The provider log has to be in the options before startNet builds the nodes, and the client is
  // made on the new network after that.
  LogLines plog;
  NetOptions o;
  o.providerLog = plog.Log();
  startNet(std::move(o));
  Client& c = newClient(2);
  Deadline d(60s);
  auto contacts = [&] { return plog.CountPrefix("DEBUG provider: RootIndex"); };

  // An empty space publishes null.
  ASSERT_TRUE(c.PublishRootIndexNow(d).ok());
  EXPECT_EQ(held(net_->official).Sequence, 1u);
  EXPECT_TRUE(heldManifests(net_->official).empty());
  EXPECT_EQ(seqFile(), "1");

  // The upload changes the list of manifests, so the next publication takes sequence 2.
  ASSERT_TRUE(upload("a.txt", Pattern(100, 1)).ok());
  ASSERT_TRUE(c.PublishRootIndexNow(d).ok());
  EXPECT_TRUE(log_.Has("client: published root index seq=2, 1 file(s), to 1/1 official node(s)"));
  // held() contacts the node as well, so the count is taken right before the repeated publication
  // and compared before the next held().
  const size_t after = contacts();
  ASSERT_TRUE(c.PublishRootIndexNow(d).ok());
  EXPECT_EQ(contacts(), after) << "an unchanged space contacted a node";
  // The skipped publication uses up no sequence number.
  EXPECT_EQ(seqFile(), "2");

  auto list = heldManifests(net_->official);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], *c.manifests().Load("a.txt"));
}

TEST_F(ClientRootIndexTest, TheNextSequenceFollowsTheHighestOfTheFileAndTheNodes) {
  Client& c = newClient(2);
  // The stored file reads leniently; anything unreadable counts as 0.
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {{"7", 7},
               {" 12\n", 12},
               {"", 0},
               {"abc", 0},
               {"-3", 0},
               {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", 0}};
  // Blanks around a number are dropped, as in " 12\n". 18446744073709551615 is 2^64 - 1, the
  // largest uint64_t, and still reads; one more does not fit and counts as 0 instead of wrapping
  // or being clamped. A negative number is not wrapped to a large one either.
  for (const auto& cs : cases) {
    ASSERT_TRUE(util::WriteFileAtomic(c.rootIndex().rootSeqPath(), std::string_view(cs.text)).ok());
    EXPECT_EQ(c.rootIndex().loadRootSequence(), cs.want) << cs.text;
  }

  // Stored 7, the node holds 9: the record published carries 10.
  ASSERT_TRUE(util::WriteFileAtomic(c.rootIndex().rootSeqPath(), std::string_view("7")).ok());
  ASSERT_TRUE(
      store(net_->official, MakeRootIndexRecord(9, "null", net_->masterKey, net_->clientSignKey)));
  Deadline d(60s);
  ASSERT_TRUE(upload("a.txt", Pattern(10, 1)).ok());
  ASSERT_TRUE(c.PublishRootIndexNow(d).ok());
  // max(7, 9) + 1 = 10. Counting from the file alone would give 8, which is lower than the 9 the
  // node already holds.
  EXPECT_EQ(held(net_->official).Sequence, 10u);
  EXPECT_EQ(seqFile(), "10");
}

TEST_F(ClientRootIndexTest, RecoveryTakesTheNewestVerifiedRecordAndOnlyAddsOrRepairs) {
  Client& c = newClient(2, fastRecovery());
  // Three official nodes: the official provider holds sequence 4, a second
  // provider sequence 5, and a third serves a forged sequence 6.
  centerapi::OfficialNodeInfo off{net_->official.PubHex(), net_->official.ID(),
                                  AddrTexts(*net_->official.host)};
  centerapi::OfficialNodeInfo second{net_->peers[0].PubHex(), net_->peers[0].ID(),
                                     AddrTexts(*net_->peers[0].host)};
  centerapi::OfficialNodeInfo forger{net_->peers[1].PubHex(), net_->peers[1].ID(),
                                     AddrTexts(*net_->peers[1].host)};
  // Two ordinary peers are listed as official next to the real one, which gives recovery three
  // differing answers to choose from.
  c.candidates().roster().set({off, second, forger});

  // localA and netA share the path "a" but differ in every other field, so the check below shows
  // which one was kept. The hashes name no real chunks; this test compares manifests and never
  // fetches content.
  const FileManifest localA{"a", 1, 100, {"aa"}};
  const FileManifest netA{"a", 2, 200, {"bb"}};
  const FileManifest b{"b", 3, 300, {"cc"}};
  const FileManifest damaged{"damaged", 4, 400, {"dd"}};
  const FileManifest evil{"evil", 5, 500, {"ee"}};
  // This older record lacks b and damaged, so choosing it by mistake would leave both unrecovered.
  ASSERT_TRUE(store(net_->official, MakeRootIndexRecord(4, payloadOf({netA}), net_->masterKey,
                                                        net_->clientSignKey)));
  ASSERT_TRUE(store(net_->peers[0], MakeRootIndexRecord(5, payloadOf({netA, b, damaged}),
                                                        net_->masterKey, net_->clientSignKey)));
  // The record is first signed correctly, then one bit of the signature is flipped, so nothing but
  // the signature check can tell it from a good one. With sequence 6 it would win if the highest
  // number were picked before verifying.
  auto forged = AsFetchResponse(
      MakeRootIndexRecord(6, payloadOf({evil}), net_->masterKey, net_->clientSignKey));
  forged.Signature[0] ^= 1;
  ServeRootIndex(*net_->peers[1].host, forged);

  // Local: a manifest that loads (kept as it is, though the record has
  // another version) and one that does not decrypt (repaired).
  ASSERT_TRUE(c.manifests().Save(localA).ok());
  ASSERT_TRUE(
      util::WriteFileAtomic(c.manifests().PathFor("damaged"), std::string_view("garbage")).ok());

  Deadline d(60s);
  auto n = c.RecoverFromNetwork(d);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  // The record lists three files: b is added and damaged is repaired, while a already loads and is
  // not counted.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(*c.manifests().Load("a"), localA);
  EXPECT_EQ(*c.manifests().Load("b"), b);
  EXPECT_EQ(*c.manifests().Load("damaged"), damaged);
  EXPECT_FALSE(c.manifests().Load("evil").ok());
  EXPECT_TRUE(log_.Has("client: root index from " + net_->peers[1].ID() +
                       " failed signature verification, ignoring"));
  EXPECT_TRUE(log_.Has("client: root index record found, seq=5, payload has 3 file(s)"));
  // The number kept is that of the record used, 5, not the 6 of the rejected one.
  EXPECT_EQ(seqFile(), "5");

  // A recovery never lowers the stored sequence.
  ASSERT_TRUE(util::WriteFileAtomic(c.rootIndex().rootSeqPath(), std::string_view("40")).ok());
  ASSERT_TRUE(c.RecoverFromNetwork(d).ok());
  EXPECT_EQ(seqFile(), "40");
}

// A file deleted after the last publication (the box stopped before it could
// publish again) must not come back from the record it published: its chunks
// are gone. That record still repairs an unreadable manifest, and restores
// everything on a box that has no files at all.
TEST_F(ClientRootIndexTest, RecoveryFromThisBoxsOwnRecordBringsNoDeletedFileBack) {
  Client& c = newClient(2, fastRecovery());
  centerapi::OfficialNodeInfo off{net_->official.PubHex(), net_->official.ID(),
                                  AddrTexts(*net_->official.host)};
  c.candidates().roster().set({off});
  const FileManifest kept{"kept", 1, 100, {"aa"}};
  const FileManifest deleted{"deleted", 2, 200, {"bb"}};
  const FileManifest damaged{"damaged", 3, 300, {"cc"}};
  ASSERT_TRUE(store(net_->official, MakeRootIndexRecord(7, payloadOf({kept, deleted, damaged}),
                                                        net_->masterKey, net_->clientSignKey)));
  // Equal sequences mark the record as this box's own, so a path missing here was deleted here. In
  // the test above the record was newer than anything stored, and its missing file b was added.
  ASSERT_TRUE(c.rootIndex().saveRootSequence(7).ok());  // this box published sequence 7
  ASSERT_TRUE(c.manifests().Save(kept).ok());
  ASSERT_TRUE(
      util::WriteFileAtomic(c.manifests().PathFor("damaged"), std::string_view("garbage")).ok());

  Deadline d(60s);
  auto n = c.RecoverFromNetwork(d);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  // Only damaged counts: kept loads as it is, and deleted stays away.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(*c.manifests().Load("damaged"), damaged);
  EXPECT_FALSE(c.manifests().Load("deleted").ok());

  // No files here at all: the record is all there is.
  ASSERT_TRUE(c.manifests().Remove("kept").ok());
  ASSERT_TRUE(c.manifests().Remove("damaged").ok());
  n = c.RecoverFromNetwork(d);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  // The stored sequence is still 7, but with no manifests left it holds nothing back, so kept,
  // deleted and damaged all return.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(*c.manifests().Load("deleted"), deleted);
}

TEST_F(ClientRootIndexTest, RecordsThatCannotBeUsedFailCleanly) {
  Client& c = newClient(2, fastRecovery());
  const Bytes otherMaster(32, 0x42);
  const Bytes otherSigner = crypto::SigningKeyFromSeed(Bytes(32, 0x43));
  // Signed with the other key, then relabelled with our public key, so comparing keys is not
  // enough to reject it; the signature has to be checked.
  auto foreignSigned = MakeRootIndexRecord(3, "null", net_->masterKey, otherSigner);
  foreignSigned.PubKey = crypto::PublicKeyOf(net_->clientSignKey);  // claims to be ours
  struct Case {
    const char* name;
    protocol::RootIndexStoreRequest rec;
    const char* wantErr;  // nullptr: (0, nil) after the deadline
  } cases[] = {
      {"not JSON", MakeRootIndexRecord(3, "{not json", net_->masterKey, net_->clientSignKey),
       "unmarshal root index payload: "},
      {"a JSON object",
       MakeRootIndexRecord(3, "{\"path\":\"a\"}", net_->masterKey, net_->clientSignKey),
       "unmarshal root index payload: "},
      {"another master key", MakeRootIndexRecord(3, "null", otherMaster, net_->clientSignKey),
       "decrypt root index payload: "},
      {"another signing key", foreignSigned, nullptr},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ServeRootIndex(*net_->official.host, AsFetchResponse(cs.rec));
    // A record that verifies but cannot be decrypted or decoded ends recovery at once with an
    // error, so 60s is only an upper limit. One that fails verification counts as no answer, and
    // recovery keeps trying until the deadline, hence 1s.
    Deadline d(cs.wantErr ? 60s : 1s);
    auto n = c.RecoverFromNetwork(d);
    if (cs.wantErr) {
      ASSERT_FALSE(n.ok());
      EXPECT_TRUE(n.error().Message().starts_with(cs.wantErr)) << n.error().Message();
    } else {
      ASSERT_TRUE(n.ok()) << n.error().Message();
      EXPECT_EQ(*n, 0);
      EXPECT_TRUE(log_.Has("client: root index lookup: no official node answered"));
    }
    // Whatever the outcome, no manifest may have been written, which also keeps the cases
    // independent of each other.
    auto list = c.ListManifests();
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->empty());
  }
}

TEST_F(ClientRootIndexTest, RecoveryDrillFromAPhraseOnAFreshDataFolder) {
  auto phrase = crypto::Generate();
  ASSERT_TRUE(phrase.ok());
  // Returns through references because ASSERT needs a void function. It runs once for the old box
  // and once for the new one, so the drill works only if the same phrase gives the same keys each
  // time.
  auto keysOf = [&](Bytes& master, Bytes& sign) {
    auto m = crypto::DeriveKey(*phrase);
    auto s = crypto::DeriveSigningKey(*phrase);
    ASSERT_TRUE(m.ok() && s.ok());
    master = *m;
    sign = *s;
  };
  // The keys and the center client that signs with them are replaced before newClient, so that the
  // first box already works under the phrase.
  keysOf(net_->masterKey, net_->clientSignKey);
  net_->centerClient =
      std::make_shared<centerapi::Client>(net_->center->URL(), net_->clientSignKey);
  Client& c = newClient(2);
  // With chunks of 1 MiB these files have no chunk, one chunk and three chunks (2 MiB + 3 bytes).
  const std::map<std::string, Bytes> files{{"empty", {}},
                                           {"docs/small.txt", Pattern(1000, 1)},
                                           {"docs/big.bin", Pattern(2 * kMiB + 3, 2)}};
  for (const auto& [name, data] : files) ASSERT_TRUE(upload(name, data).ok()) << name;
  Deadline d(60s);
  ASSERT_TRUE(c.PublishRootIndexNow(d).ok());
  client_.reset();

  // A new machine: its own host and data folder, the keys from the phrase.
  const fs::path fresh = tmp_.path() / "fresh";
  auto host = LoopbackHost(31);
  ASSERT_TRUE(host.ok());
  // Only the peers are connected here; the client must reach the official node by itself to
  // recover.
  for (auto& p : net_->peers) ASSERT_TRUE(ConnectHosts(**host, *p.host).ok());
  auto cache = storage::BlockStore::Open(fresh / "cache", -1);
  ASSERT_TRUE(cache.ok());
  Bytes master, sign;
  keysOf(master, sign);
  auto center = std::make_shared<centerapi::Client>(net_->center->URL(), sign);
  ClientDeps deps;
  deps.host = host->get();
  deps.signKey = sign;
  deps.masterKey = master;
  deps.replicas = 2;
  deps.localCache = std::shared_ptr<storage::BlockStore>(std::move(*cache));
  // The sequence file lands beside this folder, as fresh/rootindex_seq.txt, which is read at the
  // end.
  deps.manifestDir = fresh / "manifests";
  deps.center = center;
  deps.cacheRetentionDays = 7;
  deps.log = log_.Log();
  auto restored = Client::New(std::move(deps));
  Deadline rd(45s);
  auto n = restored->RecoverFromNetwork(rd);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 3);
  for (const auto& [name, data] : files) {
    BytesSink sink;
    // The new cache starts empty, so the contents have to come over the network and decrypt with
    // the derived master key.
    ASSERT_TRUE(restored->FetchToWriter(d, name, sink).ok()) << name;
    EXPECT_EQ(sink.bytes, data) << name;
  }
  auto seq = util::ReadFile(fresh / "rootindex_seq.txt");
  ASSERT_TRUE(seq.ok());
  // The only publication had sequence 1. Taking it over lets this box's next record carry 2 and
  // rank above the old one.
  EXPECT_EQ(*seq, "1");
  // The client was given a bare pointer to the host, so it goes before the host is closed.
  restored.reset();
  (*host)->Close();
}

}  // namespace
}  // namespace lodestash::client::testing
