// Releasing chunks no kept file names: holders asked, leases closed whatever
// the holders answer, claimed chunks of running uploads left alone, and
// replaced versions held back until their file is settled.
#include "client/chunk_release.h"

#include <gtest/gtest.h>

#include "util/testing/log_lines.h"
#include "util/testing/temp_dir.h"

namespace lodestash::client {
namespace {

using Set = std::set<std::string>;

// Chunk names are 64 lowercase hex digits; one digit repeated tells them apart.
std::string H(char c) { return std::string(64, c); }
// Gives the lease ID that held() records for a chunk and peer: L('a', "P1") is "LaP1", the same
// text as "L" + hash.substr(0, 1) + p. The two must change together, or the checks on closed_ stop
// matching.
std::string L(char c, const std::string& peer) { return "L" + std::string(1, c) + peer; }

// Runs a chunkReleaser over stores in a temporary folder; just the two outward actions, asking a
// holder and closing a lease, are replaced by recorders. tmp_ must stay declared before repl_ and
// billing_, whose initialisers use its path, and rel_ after the stores it is built from, so that
// it is destroyed before them.
class ChunkReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = storage::BlockStore::Open(tmp_.path() / "cache", -1);
    ASSERT_TRUE(c.ok());
    cache_ = std::move(*c);
    releaseActions act;
    // The request is recorded before the refusal is decided, so asked_ also lists the holders that
    // said no.
    act.deleteOn = [this](const util::Context&, const std::string& peer, const std::string& hash) {
      asked_.push_back(hash + "@" + peer);
      if (refusing_.count(peer)) return util::Status(util::Error::New("peer refused delete: no"));
      return util::Ok();
    };
    // A failed close records nothing: closed_ holds just the leases the center accepted.
    act.closeLease = [this](const util::Context&, const std::string& lease) {
      if (centerDown_) return util::Status(util::Error::New("center unreachable"));
      closed_.insert(lease);
      return util::Ok();
    };
    // The actions read refusing_ and centerDown_ through `this` on each call, so a test can change
    // them after SetUp.
    rel_ = std::make_unique<chunkReleaser>(repl_, billing_, *cache_, act, log_.Log());
  }

  // A chunk cached and placed on `peers`, each under lease "L<hash><peer>".
  void held(const std::string& hash, const std::vector<std::string>& peers) {
    ASSERT_TRUE(cache_->Put(hash, Bytes{1, 2, 3}));
    for (const auto& p : peers) {
      ASSERT_TRUE(repl_.markStored(hash, p, "p2p"));
      ASSERT_TRUE(billing_.record(hash, p, "L" + hash.substr(0, 1) + p));
    }
  }
  bool cached(const std::string& hash) { return cache_->Get(hash).ok(); }
  util::Result<chunkReleaser::sweepResult> sweep(Set named, Set unsettled = {}) {
    // The first callback lists the chunks that files name, the second answers whether a path is
    // settled; with the default empty set every path is.
    return rel_->sweep(
        util::Context::Background(),
        [named] { return util::Result<std::unordered_set<std::string>>(
                      std::unordered_set<std::string>(named.begin(), named.end())); },
        [unsettled](const std::string& path) { return !unsettled.count(path); });
  }

  util::testing::TempDir tmp_{"release-"};
  util::testing::LogLines log_;
  replicationState repl_{tmp_.path() / "replication.json", {}};
  billingState billing_{tmp_.path() / "billing.json", {}};
  std::shared_ptr<storage::BlockStore> cache_;
  std::unique_ptr<chunkReleaser> rel_;
  std::vector<std::string> asked_;
  Set closed_, refusing_;
  bool centerDown_ = false;
};

TEST_F(ChunkReleaseTest, ARefusingHolderStopsBeingPaidAndTheChunkIsForgotten) {
  held(H('a'), {"P1", "P2"});
  refusing_ = {"P2"};
  // The count is of chunks, not holders: two holders, one of them refusing, still give 1.
  EXPECT_EQ(rel_->release(util::Context::Background(), {H('a')}), 1);
  EXPECT_EQ(asked_, (std::vector<std::string>{H('a') + "@P1", H('a') + "@P2"}));
  EXPECT_EQ(closed_, (Set{L('a', "P1"), L('a', "P2")}));
  EXPECT_TRUE(billing_.allPairs().empty());
  EXPECT_TRUE(repl_.snapshot().empty());
  EXPECT_FALSE(cached(H('a')));
  EXPECT_TRUE(log_.Has("client: propagate delete of " + H('a') + " to P2: peer refused delete: no"));
}

TEST_F(ChunkReleaseTest, ALeaseTheCenterCouldNotCloseIsClosedByTheNextSweep) {
  held(H('a'), {"P1"});
  centerDown_ = true;
  EXPECT_EQ(rel_->release(util::Context::Background(), {H('a')}), 1);
  EXPECT_TRUE(closed_.empty());
  ASSERT_EQ(billing_.allPairs().size(), 1u);  // still tracked, so still retried

  centerDown_ = false;
  auto r = sweep({});
  ASSERT_TRUE(r.ok());
  // The chunk counts again although release() already counted it, because its lease pair was still
  // in billing_.
  EXPECT_EQ(r->orphanChunks, 1);
  EXPECT_EQ(closed_, (Set{L('a', "P1")}));
  EXPECT_TRUE(billing_.allPairs().empty());
}

TEST_F(ChunkReleaseTest, SweepReleasesWhatNoFileNamesAndNothingClaimedOrNamed) {
  held(H('b'), {"P1"});
  held(H('c'), {"P1"});
  held(H('d'), {"P1"});
  auto claim = rel_->claim();
  claim.add(H('d'));

  auto r = sweep({H('b')});
  ASSERT_TRUE(r.ok());
  // Of the three chunks b is named and d is claimed, which leaves c as the one orphan.
  EXPECT_EQ(r->orphanChunks, 1);
  EXPECT_EQ(closed_, (Set{L('c', "P1")}));
  EXPECT_TRUE(cached(H('b')));
  EXPECT_TRUE(cached(H('d')));
  EXPECT_FALSE(cached(H('c')));
  EXPECT_TRUE(log_.Has("client: released 1 chunk(s) that no file names"));
  // A claimed chunk is not released on request either.
  EXPECT_EQ(rel_->release(util::Context::Background(), {H('d')}), 0);

  // Once the upload ends without naming it, the next sweep lets it go.
  { auto done = std::move(claim); }
  r = sweep({H('b')});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->orphanChunks, 1);
  // closed_ accumulates over both sweeps, so the lease of c from the first is still in it.
  EXPECT_EQ(closed_, (Set{L('c', "P1"), L('d', "P1")}));
}

TEST_F(ChunkReleaseTest, AReplacedVersionWaitsUntilItsFileIsSettled) {
  held(H('e'), {"P1"});
  held(H('f'), {"P1"});
  held(H('1'), {"P1"});
  rel_->replaced("docs/a.txt", {H('e'), H('f')});

  auto r = sweep({H('1')}, {"docs/a.txt"});
  ASSERT_TRUE(r.ok());
  // No file names e or f, yet while their version waits they must not be taken for orphans either,
  // hence the check on the sum.
  EXPECT_EQ(r->replacedChunks + r->orphanChunks, 0);
  EXPECT_TRUE(closed_.empty());
  // Versions are counted, not chunks: e and f wait as one.
  EXPECT_EQ(rel_->waitingVersions(), 1u);

  r = sweep({H('1')});
  ASSERT_TRUE(r.ok());
  // Once the file is settled, both chunks count under their replaced version and not a second time
  // as orphans.
  EXPECT_EQ(r->replacedChunks, 2);
  EXPECT_EQ(r->orphanChunks, 0);
  EXPECT_EQ(closed_, (Set{L('e', "P1"), L('f', "P1")}));
  EXPECT_EQ(rel_->waitingVersions(), 0u);
  EXPECT_TRUE(log_.Has("client: released 2 chunk(s) of the previous version of docs/a.txt"));
}

TEST_F(ChunkReleaseTest, AListingErrorReleasesNothing) {
  held(H('a'), {"P1"});
  // Were the failed listing read as an empty one, chunk a would look unnamed and be released, so
  // the error has to end the sweep first.
  auto r = rel_->sweep(
      util::Context::Background(),
      [] { return util::Result<std::unordered_set<std::string>>(util::Error::New("list: no")); },
      [](const std::string&) { return true; });
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(cached(H('a')));
}

}  // namespace
}  // namespace lodestash::client
