// Uploads over a real loopback network: chunks placed on the official node
// and the peers under leases opened and confirmed at a real center, the
// state files that record them, and placement around providers that do not
// cooperate.
#include <gtest/gtest.h>

#include <set>

#include "client_net_fixture.h"
#include "crypto/cryptostore.h"

namespace lodestash::client::testing {
namespace {

using Leases = std::vector<center::Lease>;

class ClientUploadTest : public ClientNetTest {
 protected:
  Leases leases() {
    auto l = net_->center->ledger().ListLeasesForRequester(net_->ClientPubHex());
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? *l : Leases{};
  }
  // The lease of (hash, provider peer ID), if the center has one.
  std::optional<center::Lease> leaseOf(const Leases& all, const std::string& hash,
                                       const std::string& peer) {
    for (const auto& l : all) {
      if (l.hash == hash && l.provider_peer_id == peer) return l;
    }
    return std::nullopt;
  }
};

TEST_F(ClientUploadTest, PlacesEveryChunkUnderConfirmedLeasesAndRecordsIt) {
  Client& c = newClient(2);
  const Bytes data = Pattern(2 * kMiB + 1, 1);
  auto st = upload("docs/report.bin", data);
  ASSERT_TRUE(st.ok()) << st.error().Message();

  // Three chunks, the last holding one byte, in the manifest in file order.
  auto man = c.manifests().Load("docs/report.bin");
  ASSERT_TRUE(man.ok()) << man.error().Message();
  EXPECT_EQ(man->Path, "docs/report.bin");
  EXPECT_EQ(man->Size, static_cast<int64_t>(data.size()));
  ASSERT_EQ(man->ChunkHashes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto blob = net_->cache->Get(man->ChunkHashes[i]);
    ASSERT_TRUE(blob.ok());
    auto plain = crypto::Decrypt(net_->masterKey, *blob);
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE(std::equal(plain->begin(), plain->end(), data.begin() + i * kMiB)) << "chunk " << i;
    EXPECT_EQ(plain->size(), i < 2 ? kMiB : 1u);
  }
  // The manifest file: named by the path's hash, encrypted on disk.
  auto file = util::ReadFile(net_->clientDir / "manifests" / ManifestFileName("docs/report.bin"));
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(util::json::Parse(*file).ok());

  // Every chunk on the official node and both peers, each under its own lease
  // that the center holds as confirmed, each recorded in both state files.
  const Leases all = leases();
  EXPECT_EQ(all.size(), 9u);
  auto repl = stateFile("replication.json");
  auto billing = stateFile("billing.json");
  EXPECT_EQ(repl.size(), 3u) << repl.dump();
  EXPECT_EQ(billing.size(), 9u) << billing.dump();
  for (const auto& hash : man->ChunkHashes) {
    for (ProviderBox* p : net_->Providers()) {
      SCOPED_TRACE(hash + " on " + p->ID());
      EXPECT_TRUE(p->store->Has(hash));
      auto lease = leaseOf(all, hash, p->ID());
      ASSERT_TRUE(lease.has_value());
      EXPECT_EQ(lease->status, "active");
      EXPECT_EQ(lease->provider_pubkey, p->PubHex());
      EXPECT_EQ(lease->blocks, 1);
      EXPECT_EQ(billing.value(hash + "|" + p->ID(), ""), lease->id);
      EXPECT_EQ(repl[hash].value(p->ID(), ""), p == &net_->official ? "official" : "p2p");
    }
  }

  FileStatus want;
  want.Path = "docs/report.bin";
  want.Size = static_cast<int64_t>(data.size());
  want.Chunks = 3;
  want.ReplicasTarget = 3;
  want.MinReplicas = 3;
  want.FullyReplicated = true;
  want.P2PReplicas = 2;
  want.P2PTarget = 2;
  want.OfficialReplicas = 1;
  want.OfficialTarget = 1;
  want.Local = true;
  EXPECT_EQ(*st, want);
  auto all_statuses = c.Statuses();
  ASSERT_TRUE(all_statuses.ok());
  EXPECT_EQ(*all_statuses, std::vector<FileStatus>{want});
  EXPECT_FALSE(c.CurrentUploadProgress().second);
  EXPECT_TRUE(log_.Has("client: uploaded docs/report.bin (2097153 bytes, 3 chunks)"));
}

TEST_F(ClientUploadTest, ProviderWithoutSigningKeyIsStoredToWithoutALease) {
  startNet({.keylessPeers = {1}});
  newClient(2);
  auto st = upload("a", Pattern(1000, 2));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(st->FullyReplicated);

  auto man = client_->manifests().Load("a");
  ASSERT_TRUE(man.ok());
  const std::string hash = man->ChunkHashes.at(0);
  const std::string keyless = net_->peers[1].ID();
  EXPECT_TRUE(net_->peers[1].store->Has(hash));
  EXPECT_EQ(listed(hash).at(keyless), "p2p");
  EXPECT_FALSE(leaseOf(leases(), hash, keyless).has_value());
  EXPECT_FALSE(client_->uploader().billing().leaseFor(hash, keyless).second);
  EXPECT_TRUE(log_.Has("DEBUG storeWithLease: hash=" + hash + " peer=" + keyless +
                       " billable=false (center!=nil=true, signPubKey_len=0)"));
  // The others are billed as usual.
  EXPECT_EQ(leases().size(), 2u);
}

// A provider that cannot hold the reserve exchange is used unreserved.
TEST_F(ClientUploadTest, ProviderThatNeverAnswersReserveStillGetsTheChunk) {
  for (Bad how : {Bad::kReset, Bad::kStall, Bad::kGarbage}) {
    SCOPED_TRACE(BadName(how));
    startNet({});
    Misbehave(*net_->peers[0].host, protocol::kProtocolReserve, how);
    Tuning t;
    t.reserveTimeout = 500ms;
    newClient(2, t);
    auto st = upload("r", Pattern(5000, 3));
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_TRUE(st->FullyReplicated);
    const std::string hash = client_->manifests().Load("r")->ChunkHashes.at(0);
    const std::string peer = net_->peers[0].ID();
    EXPECT_TRUE(net_->peers[0].store->Has(hash));
    auto lease = leaseOf(leases(), hash, peer);
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(lease->status, "active");
    EXPECT_TRUE(log_.Has("DEBUG storeWithLease: hash=" + hash + " peer=" + peer + " reserve OK"));
  }
}

// A store that fails, or a read-back that does not give the chunk, cancels the
// lease opened for it and lists nothing; the other tiers go on.
TEST_F(ClientUploadTest, FailedStoreOrReadBackCancelsItsLease) {
  struct Case {
    const char* protocolId;
    Bad how;
    std::string wantError;
  };
  const Case cases[] = {
      {protocol::kProtocolStore, Bad::kRefuse, "write: peer rejected store: refused by test"},
      {protocol::kProtocolStore, Bad::kGarbage, "write: "},
      {protocol::kProtocolRetrieve, Bad::kWrongBytes, "post-write verify failed"},
      {protocol::kProtocolRetrieve, Bad::kRefuse, "post-write verify failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.protocolId) + " " + BadName(tc.how));
    startNet({});
    Misbehave(*net_->peers[0].host, tc.protocolId, tc.how);
    newClient(2);
    auto st = upload("f", Pattern(3000, 4));
    ASSERT_TRUE(st.ok()) << st.error().Message();
    const std::string hash = client_->manifests().Load("f")->ChunkHashes.at(0);
    const std::string bad = net_->peers[0].ID();

    auto lease = leaseOf(leases(), hash, bad);
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(lease->status, "cancelled");
    EXPECT_EQ(listed(hash).count(bad), 0u);
    EXPECT_FALSE(client_->uploader().billing().leaseFor(hash, bad).second);
    EXPECT_TRUE(log_.HasPrefix("client: store " + hash + " on " + bad + " (p2p): " + tc.wantError))
        << ::testing::PrintToString(log_.All());
    // The official node and the other peer hold it; the peer tier is short.
    EXPECT_EQ(st->OfficialReplicas, 1);
    EXPECT_EQ(st->P2PReplicas, 1);
    EXPECT_FALSE(st->FullyReplicated);
    EXPECT_FALSE(st->NoCapacityAvailable);
  }
}

// The balance check lets uploads through when the center cannot be asked;
// billable placements then fail at the lease, unbilled ones go ahead.
TEST_F(ClientUploadTest, CenterDownUploadStillGoesAhead) {
  startNet({.keylessPeers = {1}});
  newClient(2);
  net_->center->Stop();
  auto st = upload("down", Pattern(kMiB + 10, 5));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto man = client_->manifests().Load("down");
  ASSERT_TRUE(man.ok());
  ASSERT_EQ(man->ChunkHashes.size(), 2u);
  for (const auto& hash : man->ChunkHashes) {
    EXPECT_EQ(listed(hash), (std::map<std::string, std::string>{{net_->peers[1].ID(), "p2p"}}));
    EXPECT_TRUE(log_.HasPrefix("DEBUG storeWithLease: hash=" + hash +
                               " peer=" + net_->official.ID() + " OpenLease FAILED: "));
  }
  EXPECT_EQ(st->OfficialReplicas, 0);
  EXPECT_EQ(st->P2PReplicas, 1);
  EXPECT_FALSE(client_->uploader().hasInsufficientBalance());
}

// Without a center there is no roster (so no official candidate and no
// upload through the admission check), but placements on peers go ahead
// unbilled.
TEST_F(ClientUploadTest, WithoutCenterPlacementsAreUnbilled) {
  Tuning t;
  t.candidateCheckRetryDelay = 1ms;
  Client& c = newClient(2, t, /*withCenter=*/false);
  Deadline d(60s);
  EXPECT_TRUE(c.uploader().checkBalance(d));

  auto refused = upload("x", Pattern(10, 6));
  ASSERT_FALSE(refused.ok());
  const auto* capErr = refused.error().As<CapacityError>();
  ASSERT_NE(capErr, nullptr) << refused.error().Message();
  EXPECT_EQ(capErr->OfficialAvailable, 0);

  const Bytes data = Pattern(2 * kMiB, 7);
  MemorySource src(data);
  auto chunks = c.uploader().chunkEncryptStore(d, "x", src);
  ASSERT_TRUE(chunks.ok()) << chunks.error().Message();
  ASSERT_EQ(chunks->hashes.size(), 2u);
  for (const auto& hash : chunks->hashes) {
    EXPECT_EQ(listed(hash), (std::map<std::string, std::string>{{net_->peers[0].ID(), "p2p"},
                                                                {net_->peers[1].ID(), "p2p"}}));
    EXPECT_TRUE(c.uploader().hasNoCapacity(hash));  // the official tier had nobody
  }
  EXPECT_FALSE(log_.HasPrefix("DEBUG storeWithLease: hash=" + chunks->hashes[0] +
                              " peer=" + net_->peers[0].ID() + " OpenLease"));
  auto l = net_->center->ledger().ListLeasesForRequester(net_->ClientPubHex());
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->empty());
  EXPECT_EQ(stateFile("billing.json").size(), 0u);
}

// A provider whose stat exchange fails in any way is no candidate; the
// placement goes to the others.
TEST_F(ClientUploadTest, ProviderWithBrokenStatIsNoCandidate) {
  for (Bad how : {Bad::kGarbage, Bad::kOversized, Bad::kStall, Bad::kReset}) {
    SCOPED_TRACE(BadName(how));
    startNet({});
    Misbehave(*net_->peers[0].host, protocol::kProtocolStat, how);
    Tuning t;
    t.statTimeout = 500ms;
    newClient(1, t);
    auto st = upload("s", Pattern(1000, 10));
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_TRUE(st->FullyReplicated);
    auto blocks = net_->peers[0].store->List();
    ASSERT_TRUE(blocks.ok());
    EXPECT_TRUE(blocks->empty());
    EXPECT_TRUE(
        log_.HasPrefix("DEBUG p2pCandidates: " + net_->peers[0].ID() + " statPeer FAILED (rtt="));
  }
}

TEST_F(ClientUploadTest, ProbingRecordsWhichPeersProvideAndOfficialNodesStayOfficial) {
  // A box that runs no provider store answers stat with provider=false.
  auto plainHost = LoopbackHost(30);
  ASSERT_TRUE(plainHost.ok());
  provider::ProviderDeps plainDeps;
  plainDeps.host = plainHost->get();
  plainDeps.ownersPath = tmp_.path() / "plain.owners";
  plainDeps.rootIndexPath = tmp_.path() / "plain.rootindex";
  plainDeps.economyInterval = std::chrono::hours(1);
  auto plain = provider::Provider::New(std::move(plainDeps));
  ASSERT_TRUE(ConnectHosts(*net_->clientHost, **plainHost));
  Client& c = newClient(2);
  Deadline d(60s);
  ASSERT_TRUE(c.candidates().ensureOfficialConnected(d, net_->official.host->ID(),
                                                     AddrTexts(*net_->official.host)));
  c.candidates().probeConnectedPeers(d);
  EXPECT_EQ(c.KnownProviderPeers(),
            (std::map<std::string, bool>{{net_->official.ID(), true},
                                         {net_->peers[0].ID(), true},
                                         {net_->peers[1].ID(), true},
                                         {(*plainHost)->ID().ToString(), false}}));
  EXPECT_EQ(c.OfficialPeerIDs(), std::set<std::string>{net_->official.ID()});

  // Connected, and announcing the roster's key: never a peer-tier candidate.
  auto p2p = c.candidates().candidateProviders(d, kMiB, kTierP2P, {});
  EXPECT_EQ(p2p.size(), 2u);
  EXPECT_TRUE(log_.Has("DEBUG p2pCandidates: " + net_->official.ID() +
                       " is actually official-tier (pubkey " + net_->official.PubHex() +
                       ") \u2014 skip, counted under official instead"));
  EXPECT_TRUE(log_.Has("DEBUG p2pCandidates: " + (*plainHost)->ID().ToString() +
                       " stat OK but provider=false \u2014 skip"));
  // Excluded peers are not asked at all.
  auto off = c.candidates().candidateProviders(d, kMiB, kTierOfficial, {net_->official.ID()});
  EXPECT_TRUE(off.empty());
  client_.reset();
  plain.reset();
  (*plainHost)->Close();
}

}  // namespace
}  // namespace lodestash::client::testing
