// The client's state files on disk: replication.json and billing.json.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "client/billing_state.h"
#include "client/replication_state.h"
#include "util/atomic_file.h"
#include "util/testing/temp_dir.h"

namespace lodestash::client {
namespace {

using Set = std::set<std::string>;

// Gives each test a temporary folder of its own, so the state files of one test are not seen by
// another.
class StateFilesTest : public ::testing::Test {
 protected:
  void write(const std::string& name, std::string_view text) {
    ASSERT_TRUE(util::WriteFileAtomic(dir_ / name, text));
  }
  // A failed read comes back as the error text in angle brackets, so a missing file shows up as a
  // readable mismatch in the comparison instead of a dereferenced error.
  std::string read(const std::string& name) {
    auto r = util::ReadFile(dir_ / name);
    return r ? *r : "<" + r.error().Message() + ">";
  }
  // Makes the next save of `name` fail: its temporary name is taken by a folder.
  void blockSaves(const std::string& name) {
    // The folder stays until a test removes it, so every save of this file fails in the meantime.
    std::filesystem::create_directory(dir_ / (name + ".tmp"));
  }

  // Must be declared before dir_, which takes its value from tmp_.path(): members are initialised
  // in declaration order.
  util::testing::TempDir tmp_{"statefiles-"};
  const std::filesystem::path dir_ = tmp_.path();
};

// The older shape lists peers without a tier, and each of them loads as "p2p". A tier that is
// given is kept as it stands, even one such as "weird".
TEST_F(StateFilesTest, ReplicationLoadsBothShapesAndWritesTheCurrentOne) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    ReplicationTable want;
  };
  const Case cases[] = {
      {"missing file", nullptr, {}},
      {"null", "null", {}},
      {"older shape", R"({"h1":["B","A"]})", {{"h1", {{"A", "p2p"}, {"B", "p2p"}}}}},
      {"current shape, tiers taken as they are",
       R"({"h2":{"X":"official","Y":"p2p","Z":"weird"},"h1":{"A":"p2p"}})",
       {{"h1", {{"A", "p2p"}}}, {"h2", {{"X", "official"}, {"Y", "p2p"}, {"Z", "weird"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind; without this the "missing file" case would depend
    // on its place in the table.
    std::filesystem::remove(dir_ / "replication.json");
    if (c.file) write("replication.json", c.file);
    auto st = loadReplicationState(dir_ / "replication.json");
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->snapshot(), c.want);
  }

  // Loads the older shape, then makes one change. The save writes the whole table, so the
  // untouched h1 goes from a list to a peer-to-tier object as well, and h0 comes first because the
  // hashes are written in sorted order.
  write("replication.json", R"({"h1":["A","B"]})");
  auto st = loadReplicationState(dir_ / "replication.json");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->confirmedPeersByTier("h1", "p2p"), (Set{"A", "B"}));
  ASSERT_TRUE((*st)->markStored("h0", "Q", "official"));
  EXPECT_EQ(read("replication.json"), R"({"h0":{"Q":"official"},"h1":{"A":"p2p","B":"p2p"}})");
}

TEST_F(StateFilesTest, ReplicationRejectsFilesOfNeitherShape) {
  // The last entry mixes the shapes, an object under h1 and a list under h2: a file must be of one
  // shape throughout, and is refused even though each half could be read alone.
  for (const char* bad : {"{not json", R"({"h1":"A"})", R"({"h1":{"A":1}})", R"({"h1":[1]})", "[]",
                          R"({"h1":{"A":"p2p"},"h2":["B"]})"}) {
    write("replication.json", bad);
    EXPECT_FALSE(loadReplicationState(dir_ / "replication.json")) << bad;
  }
}

TEST_F(StateFilesTest, ReplicationChanges) {
  auto loaded = loadReplicationState(dir_ / "replication.json");
  ASSERT_TRUE(loaded);
  auto& st = **loaded;
  ASSERT_TRUE(st.markStored("h1", "A", "p2p"));
  ASSERT_TRUE(st.markStored("h1", "B", "official"));
  // Marking a peer again replaces its tier rather than adding a second entry, so A moves from the
  // p2p set to the official one and the p2p set checked below is empty.
  ASSERT_TRUE(st.markStored("h1", "A", "official"));  // tier changes
  EXPECT_EQ(st.confirmedPeers("h1"), (Set{"A", "B"}));
  EXPECT_EQ(st.confirmedPeersByTier("h1", "official"), (Set{"A", "B"}));
  EXPECT_EQ(st.confirmedPeersByTier("h1", "p2p"), Set{});

  ASSERT_TRUE(st.markStored("h2", "C", "p2p"));
  ASSERT_TRUE(st.removePeer("h1", "A"));
  // Removing a peer that does not hold the chunk is a success and leaves h1 with B alone.
  ASSERT_TRUE(st.removePeer("h1", "nobody"));
  EXPECT_EQ(read("replication.json"), R"({"h1":{"B":"official"},"h2":{"C":"p2p"}})");
  ASSERT_TRUE(st.removePeer("h1", "B"));  // last peer: the hash goes too
  EXPECT_EQ(read("replication.json"), R"({"h2":{"C":"p2p"}})");
  ASSERT_TRUE(st.forget("h2"));
  EXPECT_EQ(read("replication.json"), "{}");
  EXPECT_EQ(st.confirmedPeers("h2"), Set{});
}

// A change is made in memory first and then saved. When the save fails the caller gets the error,
// but the change is not rolled back, so memory runs ahead of the file until a later save succeeds.
TEST_F(StateFilesTest, FailedSaveKeepsThePreviousFileAndTheChangeInMemory) {
  auto rep = loadReplicationState(dir_ / "replication.json");
  auto bill = loadBillingState(dir_ / "billing.json");
  ASSERT_TRUE(rep && bill);
  ASSERT_TRUE((*rep)->markStored("h1", "A", "p2p"));
  ASSERT_TRUE((*bill)->record("h1", "A", "L1"));

  blockSaves("replication.json");
  blockSaves("billing.json");
  EXPECT_FALSE((*rep)->markStored("h2", "B", "p2p"));
  EXPECT_FALSE((*bill)->record("h2", "B", "L2"));
  // The real file is untouched because the failure hits the temporary name, before anything could
  // replace the previous contents.
  EXPECT_EQ(read("replication.json"), R"({"h1":{"A":"p2p"}})");
  EXPECT_EQ(read("billing.json"), R"({"h1|A":"L1"})");
  EXPECT_EQ((*rep)->confirmedPeers("h2"), Set{"B"});
  EXPECT_EQ((*bill)->leaseFor("h2", "B"), std::make_pair(std::string("L2"), true));

  // Once saving works again, the next change writes everything held.
  std::filesystem::remove(dir_ / "replication.json.tmp");
  ASSERT_TRUE((*rep)->markStored("h3", "C", "official"));
  EXPECT_EQ(read("replication.json"),
            R"({"h1":{"A":"p2p"},"h2":{"B":"p2p"},"h3":{"C":"official"}})");
}

// A lease is stored per chunk and peer under the key "hash|peer", and one lease ID may cover
// several such pairs. Forgetting by ID has to find them all and hand them back.
TEST_F(StateFilesTest, BillingRecordsAndForgetsByLeaseID) {
  auto loaded = loadBillingState(dir_ / "billing.json");
  ASSERT_TRUE(loaded);
  auto& st = **loaded;
  ASSERT_TRUE(st.record("h2", "P1", "L-shared"));
  ASSERT_TRUE(st.record("h1", "P2", "L-shared"));
  ASSERT_TRUE(st.record("h1", "P1", "L-own"));
  EXPECT_EQ(read("billing.json"), R"({"h1|P1":"L-own","h1|P2":"L-shared","h2|P1":"L-shared"})");

  // The second member is the outcome of the save and tests true on success. The pairs come in key
  // order, so "h1|P2" precedes "h2|P1" although it was recorded later.
  auto [pairs, err] = st.forgetByLeaseID("L-shared");
  EXPECT_TRUE(err);
  EXPECT_EQ(pairs, (std::vector<BillingPair>{{"h1", "P2"}, {"h2", "P1"}}));
  EXPECT_EQ(read("billing.json"), R"({"h1|P1":"L-own"})");
  EXPECT_EQ(st.leaseFor("h2", "P1"), std::make_pair(std::string(), false));

  // An ID that no pair carries is not an error: the list is empty and the status is still good.
  auto [none, noErr] = st.forgetByLeaseID("L-unknown");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(noErr);

  ASSERT_TRUE(st.forget("h1", "P1"));
  EXPECT_EQ(read("billing.json"), "{}");
  EXPECT_TRUE(st.allLeaseIDs().empty());
}

TEST_F(StateFilesTest, BillingLoadAndKeys) {
  write("billing.json", R"({"h|peer|x":"L1","nobar":"L1","h2|p":"L2"})");
  auto loaded = loadBillingState(dir_ / "billing.json");
  ASSERT_TRUE(loaded);
  // The IDs are listed once per key and not made unique, hence L1 twice. Sorting keeps the check
  // independent of the order they are returned in.
  auto ids = (*loaded)->allLeaseIDs();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"L1", "L1", "L2"}));
  // Keys split at the first "|"; a key without one is removed but yields no pair.
  auto [pairs, err] = (*loaded)->forgetByLeaseID("L1");
  EXPECT_TRUE(err);
  EXPECT_EQ(pairs, (std::vector<BillingPair>{{"h", "peer|x"}}));
  EXPECT_EQ(read("billing.json"), R"({"h2|p":"L2"})");

  EXPECT_FALSE(splitBillingKey("abc").ok);

  for (const char* bad : {"{oops", R"({"k":5})", "[]"}) {
    write("billing.json", bad);
    EXPECT_FALSE(loadBillingState(dir_ / "billing.json")) << bad;
  }
  // With no file, loading succeeds with an empty state, in contrast to the malformed files above.
  std::filesystem::remove(dir_ / "billing.json");
  auto empty = loadBillingState(dir_ / "billing.json");
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->allLeaseIDs().empty());
}

}  // namespace
}  // namespace lodestash::client

namespace lodestash::client {
namespace {

// Changes from many threads at once share saves, yet each returns only when
// a save holding it is done: the file read right after a change has it.
TEST_F(StateFilesTest, ConcurrentChangesAllReachTheFile) {
  auto repl = loadReplicationState(dir_ / "replication.json");
  auto billing = loadBillingState(dir_ / "billing.json");
  ASSERT_TRUE(repl.ok() && billing.ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Makes 8 x 25 = 200 distinct hash and peer pairs. For t = 3 and i = 17 the hash ends in "137",
  // the peer is "peer17" and the lease is "L317"; i = 7 gives the same hash with another peer, so
  // threads also add several peers to one hash.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string hash = std::string(62, 'a') + std::to_string(10 + t) + std::to_string(i % 10);
        std::string peer = "peer" + std::to_string(i);
        // Failures are counted in an atomic and checked after the join, because a fatal assertion
        // inside the lambda would only return from that lambda.
        if (!(*repl)->markStored(hash, peer, "p2p")) ++failures;
        if (!(*billing)->record(hash, peer, "L" + std::to_string(t * 100 + i))) ++failures;
        // What this thread just changed is in the file now.
        auto onDisk = loadReplicationState(dir_ / "replication.json");
        // Looks only for this thread's own pair, since which changes of the other threads are in
        // the file at this moment is not fixed.
        if (!onDisk.ok() || !(*onDisk)->confirmedPeers(hash).count(peer)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto repl2 = loadReplicationState(dir_ / "replication.json");
  auto billing2 = loadBillingState(dir_ / "billing.json");
  ASSERT_TRUE(repl2.ok() && billing2.ok());
  // Comparable only after the joins, when no change is under way and the last save holds
  // everything.
  EXPECT_EQ((*repl2)->snapshot(), (*repl)->snapshot());
  EXPECT_EQ((*billing2)->allLeaseIDs().size(), 200u);
}

// A save that fails is reported to every change it carried.
TEST_F(StateFilesTest, AFailedSharedSaveFailsEveryChangeItCarried) {
  auto repl = loadReplicationState(dir_ / "replication.json");
  ASSERT_TRUE(repl.ok());
  // Blocked before the threads start, so no save can succeed however the four changes are grouped.
  blockSaves("replication.json");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      if (!(*repl)->markStored(std::string(63, 'b') + std::to_string(t), "p", "p2p")) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 4);
  // All four hashes are held in memory even though each change reported a failure.
  EXPECT_EQ((*repl)->snapshot().size(), 4u);
}

}  // namespace
}  // namespace lodestash::client
