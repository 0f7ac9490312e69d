// Deletion on a loopback network with a real center: chunks another manifest
// still names stay, holders delete the rest and their leases are closed,
// holders that refuse are forgotten with their lease left running, and
// folders are matched by whole path segments.
#include "client_net_fixture.h"

namespace lodestash::client::testing {
namespace {

class ClientDeleteTest : public ClientNetTest {
 protected:
  std::string leaseStatus(const std::string& id) {
    auto l = net_->center->ledger().GetLease(id);
    return l.ok() ? l->status : "<" + l.error().Message() + ">";
  }
  // Billing lease ID of every (chunk, provider) of the hashes, in order.
  std::vector<std::string> leaseIDs(const std::vector<std::string>& hashes) {
    std::vector<std::string> out;
    for (const auto& h : hashes) {
      for (ProviderBox* p : net_->Providers()) {
        auto [id, found] = client_->uploader().billing().leaseFor(h, p->ID());
        EXPECT_TRUE(found) << h << " on " << p->ID();
        out.push_back(id);
      }
    }
    return out;
  }
};

TEST_F(ClientDeleteTest, SharedChunksStayUntilTheLastManifestNamingThemGoes) {
  Client& c = newClient(2);
  ASSERT_TRUE(upload("a.bin", Pattern(kMiB + 1, 1)).ok());
  auto man = c.manifests().Load("a.bin");
  ASSERT_TRUE(man.ok());
  FileManifest copy = *man;
  copy.Path = "copy.bin";
  ASSERT_TRUE(c.manifests().Save(copy).ok());
  const auto leases = leaseIDs(man->ChunkHashes);
  ASSERT_EQ(leases.size(), 6u);

  Deadline d(60s);
  ASSERT_TRUE(c.DeleteFile(d, "a.bin").ok());
  EXPECT_FALSE(c.manifests().Load("a.bin").ok());
  for (const auto& h : man->ChunkHashes) {
    EXPECT_TRUE(net_->cache->Has(h));
    EXPECT_EQ(listed(h).size(), 3u);
    for (ProviderBox* p : net_->Providers()) EXPECT_TRUE(p->store->Has(h));
  }
  for (const auto& id : leases) EXPECT_EQ(leaseStatus(id), "active") << id;

  ASSERT_TRUE(c.DeleteFile(d, "copy.bin").ok());
  EXPECT_FALSE(c.manifests().Load("copy.bin").ok());
  for (const auto& h : man->ChunkHashes) {
    EXPECT_FALSE(net_->cache->Has(h));
    EXPECT_TRUE(listed(h).empty());
    for (ProviderBox* p : net_->Providers()) EXPECT_FALSE(p->store->Has(h));
  }
  for (const auto& id : leases) EXPECT_EQ(leaseStatus(id), "closed") << id;
  EXPECT_TRUE(c.uploader().billing().allLeaseIDs().empty());
  EXPECT_EQ(stateFile("replication.json").size(), 0u);
}

// A chunk the owner deleted is unwanted whatever its holder answers: a holder
// that refuses to delete is not paid on for it.
TEST_F(ClientDeleteTest, AHolderThatRefusesIsForgottenAndItsLeaseClosed) {
  Client& c = newClient(2);
  ASSERT_TRUE(upload("a.bin", Pattern(1000, 2)).ok());
  const std::string hash = c.manifests().Load("a.bin")->ChunkHashes[0];
  ProviderBox& refuser = net_->peers[0];
  const std::string refuserLease = c.uploader().billing().leaseFor(hash, refuser.ID()).first;
  const std::string officialLease =
      c.uploader().billing().leaseFor(hash, net_->official.ID()).first;
  Misbehave(*refuser.host, protocol::kProtocolDelete, Bad::kRefuse);

  Deadline d(60s);
  ASSERT_TRUE(c.DeleteFile(d, "a.bin").ok());
  EXPECT_FALSE(c.manifests().Load("a.bin").ok());
  EXPECT_TRUE(listed(hash).empty());
  EXPECT_TRUE(log_.Has("client: propagate delete of " + hash + " to " + refuser.ID() +
                       ": peer refused delete: refused by test"));
  EXPECT_TRUE(refuser.store->Has(hash));
  EXPECT_FALSE(net_->official.store->Has(hash));
  EXPECT_FALSE(c.uploader().billing().leaseFor(hash, refuser.ID()).second);
  EXPECT_EQ(leaseStatus(refuserLease), "closed");
  EXPECT_EQ(leaseStatus(officialLease), "closed");
}

TEST_F(ClientDeleteTest, FoldersMatchWholePathSegments) {
  Client& c = newClient(2);
  for (const char* p : {"docs", "docs/a", "docs/sub/b", "docs2/c", "doc", "x/docs/y"}) {
    ASSERT_TRUE(c.manifests().Save(FileManifest{p, 0, 1, {}}).ok());
  }
  Deadline d(60s);
  auto n = c.DeleteFolder(d, "docs");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
  auto list = c.ListManifests();
  ASSERT_TRUE(list.ok());
  std::set<std::string> left;
  for (const auto& m : *list) left.insert(m.Path);
  EXPECT_EQ(left, (std::set<std::string>{"doc", "docs2/c", "x/docs/y"}));

  auto missing = c.DeleteFile(d, "docs");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("load manifest for docs: "));
}

}  // namespace
}  // namespace lodestash::client::testing
