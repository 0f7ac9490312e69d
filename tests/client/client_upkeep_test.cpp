// Lease upkeep against a real center: leases the center reports ended drop
// their billing entry and their replica's listing, and the next retry tick
// places the replica again under a new lease.
#include "client_net_fixture.h"

namespace lodestash::client::testing {
namespace {

class ClientUpkeepTest : public ClientNetTest {
 protected:
  center::Lease lease(const std::string& id) {
    auto l = net_->center->ledger().GetLease(id);
    EXPECT_TRUE(l.ok()) << id;
    return l.ok() ? *l : center::Lease{};
  }
  void setStatus(const std::string& id, const std::string& status) {
    auto st = net_->center->ledger().Update([&](center::WriteTxn& tx) -> util::Status {
      LS_TRY(auto l, center::ReadLease(tx, id));
      if (!l) return util::Error::New("no lease " + id);
      l->status = status;
      return center::WriteLease(tx, *l);
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
};

TEST_F(ClientUpkeepTest, EndedLeasesAreForgottenAndTheReplicaPlacedAgain) {
  Client& c = newClient(2);
  ASSERT_TRUE(upload("ends.bin", Pattern(1000, 1)).ok());
  ASSERT_TRUE(upload("stays.bin", Pattern(1000, 2)).ok());
  const std::string hash = c.manifests().Load("ends.bin")->ChunkHashes[0];
  const std::string kept = c.manifests().Load("stays.bin")->ChunkHashes[0];
  const std::string official = net_->official.ID(), p0 = net_->peers[0].ID(),
                    p1 = net_->peers[1].ID();
  const std::string offLease = c.uploader().billing().leaseFor(hash, official).first;
  const std::string p0Lease = c.uploader().billing().leaseFor(hash, p0).first;
  ASSERT_FALSE(offLease.empty());
  ASSERT_FALSE(p0Lease.empty());

  // One lease of each ending kind on the first chunk; the second chunk's
  // leases stay active.
  ASSERT_TRUE(net_->center->ledger().Close(offLease, std::chrono::system_clock::now()).ok());
  setStatus(p0Lease, "exhausted");
  ASSERT_TRUE(
      c.uploader().billing().record(hash, p1, "L999999").ok());  // the center has no such lease
  const auto keptBefore = listed(kept);

  Deadline d(60s);
  c.upkeep().heartbeatLeases(d);
  EXPECT_TRUE(listed(hash).empty());
  for (const auto& p : {official, p0, p1})
    EXPECT_FALSE(c.uploader().billing().leaseFor(hash, p).second) << p;
  EXPECT_EQ(listed(kept), keptBefore);
  EXPECT_EQ(c.uploader().billing().allLeaseIDs().size(), 3u);
  EXPECT_TRUE(log_.Has("DEBUG heartbeatLeases: dropping stale replica tracking hash=" + hash +
                       " peer=" + p0 + " (lease " + p0Lease + " was exhausted)"));

  // The next tick places the chunk again: the two ended leases are replaced
  // by new ones that the center holds as active.
  c.upkeep().retryTick(d);
  EXPECT_EQ(listed(hash),
            (std::map<std::string, std::string>{{official, "official"}, {p0, "p2p"}, {p1, "p2p"}}));
  for (const auto& [p, old] : {std::pair{official, offLease}, std::pair{p0, p0Lease}}) {
    auto [id, found] = c.uploader().billing().leaseFor(hash, p);
    ASSERT_TRUE(found) << p;
    EXPECT_NE(id, old);
    EXPECT_EQ(lease(id).status, "active");
  }
}

// Chunks no file names cost the owner tokens and read nothing: the old
// version of a rewritten file and the chunks of an upload that died before
// its manifest. Once the files are published, a retry tick releases them:
// their leases close and their holders drop them. What a file names, and
// what an upload still running holds, stays.
TEST_F(ClientUpkeepTest, ChunksNoFileNamesAreReleasedOncePublished) {
  Client& c = newClient(2);
  ASSERT_TRUE(upload("a.bin", Pattern(1000, 1)).ok());
  const std::string oldHash = c.manifests().Load("a.bin")->ChunkHashes[0];
  ASSERT_TRUE(upload("a.bin", Pattern(1000, 2)).ok());  // rewritten
  const std::string newHash = c.manifests().Load("a.bin")->ChunkHashes[0];

  Deadline d(60s);
  auto running = [&] {
    const Bytes data = Pattern(1000, 3);
    MemorySource src(data);
    return c.uploader().chunkEncryptStore(d, "aborted.bin", src);
  }();
  ASSERT_TRUE(running.ok()) << running.error().Message();
  const std::string orphan = running->hashes[0];
  std::map<std::string, std::vector<std::string>> leasesOf;
  for (const auto& h : {oldHash, newHash, orphan}) {
    for (ProviderBox* p : net_->Providers()) {
      auto [id, found] = c.uploader().billing().leaseFor(h, p->ID());
      if (found) leasesOf[h].push_back(id);
    }
    ASSERT_EQ(leasesOf[h].size(), 3u) << h;
  }

  // The upload still holds its chunk: only the old version goes.
  c.upkeep().retryTick(d);
  EXPECT_TRUE(log_.Has("client: released 1 chunk(s) of the previous version of a.bin"));
  for (const auto& id : leasesOf[oldHash]) EXPECT_EQ(lease(id).status, "closed") << id;
  for (const auto& id : leasesOf[orphan]) EXPECT_EQ(lease(id).status, "active") << id;

  // The upload gives up without a manifest: the next tick releases its chunk.
  running->claim.reset();
  c.upkeep().retryTick(d);
  EXPECT_TRUE(log_.Has("client: released 1 chunk(s) that no file names"));
  for (const auto& h : {oldHash, orphan}) {
    for (const auto& id : leasesOf[h]) EXPECT_EQ(lease(id).status, "closed") << id;
    EXPECT_TRUE(listed(h).empty());
    for (ProviderBox* p : net_->Providers()) EXPECT_FALSE(p->store->Has(h)) << p->ID();
  }
  for (const auto& id : leasesOf[newHash]) EXPECT_EQ(lease(id).status, "active") << id;
  EXPECT_EQ(listed(newHash).size(), 3u);
  EXPECT_EQ(c.uploader().billing().allLeaseIDs().size(), 3u);
  auto back = fetch("a.bin");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, Pattern(1000, 2));
}

// A placement whose lease the center already holds (an auditor's repair got
// there first, or the box lost its record) cannot be confirmed again; the
// copy counts all the same, so the lease must be tracked, or the box never
// learns when it ends and keeps counting a copy nobody pays for.
TEST_F(ClientUpkeepTest, APlacementWhoseLeaseCannotBeConfirmedIsStillTracked) {
  Client& c = newClient(2);
  ASSERT_TRUE(upload("a.bin", Pattern(1000, 4)).ok());
  const std::string hash = c.manifests().Load("a.bin")->ChunkHashes[0];
  const std::string p0 = net_->peers[0].ID();
  const std::string held = c.uploader().billing().leaseFor(hash, p0).first;
  ASSERT_FALSE(held.empty());
  ASSERT_TRUE(c.uploader().repl().removePeer(hash, p0).ok());
  ASSERT_TRUE(c.uploader().billing().forget(hash, p0).ok());

  Deadline d(60s);
  c.upkeep().retryTick(d);
  EXPECT_EQ(c.uploader().repl().snapshotOf(hash).count(p0), 1u);
  EXPECT_EQ(c.uploader().billing().leaseFor(hash, p0).first, held);
  EXPECT_EQ(lease(held).status, "active");
}

// Leases the center holds for this box that the box never recorded: one of
// a chunk no file names (a placement cut short by a crash, then confirmed by
// the auditor) is closed; one of a named chunk (an auditor's repair) is
// tracked, so that its copy counts and its end is seen.
TEST_F(ClientUpkeepTest, LeasesTheBoxNeverRecordedAreClosedOrTracked) {
  Client& c = newClient(2);
  ASSERT_TRUE(upload("a.bin", Pattern(1000, 5)).ok());
  const std::string named = c.manifests().Load("a.bin")->ChunkHashes[0];
  Deadline d(60s);
  std::string orphan;
  {
    const Bytes data = Pattern(1000, 6);
    MemorySource src(data);
    auto placed = c.uploader().chunkEncryptStore(d, "crashed.bin", src);
    ASSERT_TRUE(placed.ok()) << placed.error().Message();
    orphan = placed->hashes[0];
  }
  std::map<std::string, std::string> orphanLeases;
  for (ProviderBox* p : net_->Providers()) {
    orphanLeases[p->ID()] = c.uploader().billing().leaseFor(orphan, p->ID()).first;
    ASSERT_TRUE(c.uploader().billing().forget(orphan, p->ID()).ok());
  }
  ASSERT_TRUE(c.uploader().repl().forget(orphan).ok());
  const std::string p0 = net_->peers[0].ID();
  const std::string repaired = c.uploader().billing().leaseFor(named, p0).first;
  ASSERT_TRUE(c.uploader().billing().forget(named, p0).ok());
  ASSERT_TRUE(c.uploader().repl().removePeer(named, p0).ok());

  c.upkeep().reconcileLeases(d);
  for (const auto& [peer, id] : orphanLeases) EXPECT_EQ(lease(id).status, "closed") << peer;
  EXPECT_EQ(c.uploader().billing().leaseFor(named, p0).first, repaired);
  EXPECT_EQ(c.uploader().repl().snapshotOf(named).count(p0), 1u);
  EXPECT_EQ(lease(repaired).status, "active");
}

TEST_F(ClientUpkeepTest, WithoutACenterUpkeepDoesNothing) {
  Client& c = newClient(2, {}, /*withCenter=*/false);
  ASSERT_TRUE(c.uploader().billing().record("h", "p", "L1").ok());
  Deadline d(10s);
  c.upkeep().heartbeatLeases(d);
  c.upkeep().closeLeaseIfBilled(d, "h", "p");
  EXPECT_FALSE(log_.HasPrefix("DEBUG heartbeatLeases"));
  EXPECT_EQ(c.uploader().billing().leaseFor("h", "p").first, "L1");
}

}  // namespace
}  // namespace lodestash::client::testing
