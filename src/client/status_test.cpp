// File status: the JSON of the two records, each field of a file's status
// from the replication state, the cache and the running work, and the list
// with deletions and uploads merged in.
#include "client/status.h"

#include <gtest/gtest.h>

#include "client/client_test_util.h"

namespace lodestash::client::testing {
namespace {

// Compares whole texts, so a renamed, moved or added member fails here.
TEST(StatusJSON, PendingMembersAreLeftOutWhenEmpty) {
  // The values are matched to members by position, in the order FileStatus declares them; the last
  // three are the pending ones, left empty so that they vanish from the text.
  FileStatus s{"a/b", 5, 1, 3, 2, false, 1, 2, 1, 1, true, false, true, true, 1, 4, "", 0, 0};
  EXPECT_EQ(EncodeFileStatus(s),
            "{\"path\":\"a/b\",\"size\":5,\"chunks\":1,\"replicas_target\":3,\"min_replicas\":2,"
            "\"fully_replicated\":false,\"p2p_replicas\":1,\"p2p_target\":2,"
            "\"official_replicas\":1,\"official_target\":1,\"local\":true,"
            "\"no_capacity_available\":false,\"insufficient_balance\":true,\"downloading\":true,"
            "\"downloaded_chunks\":1,\"download_total_chunks\":4}");
  // The reverse case: only the path and the pending members are set, and everything else must
  // still be written with its zero value.
  FileStatus p;
  p.Path = "up";
  p.PendingOp = "uploading";
  p.PendingDoneChunks = 2;
  p.PendingTotalChunks = 7;
  EXPECT_EQ(EncodeFileStatus(p),
            "{\"path\":\"up\",\"size\":0,\"chunks\":0,\"replicas_target\":0,\"min_replicas\":0,"
            "\"fully_replicated\":false,\"p2p_replicas\":0,\"p2p_target\":0,"
            "\"official_replicas\":0,\"official_target\":0,\"local\":false,"
            "\"no_capacity_available\":false,\"insufficient_balance\":false,\"downloading\":false,"
            "\"downloaded_chunks\":0,\"download_total_chunks\":0,\"pending_op\":\"uploading\","
            "\"pending_done_chunks\":2,\"pending_total_chunks\":7}");
  EXPECT_EQ(EncodeUploadProgress({"x", "uploading", 1, 3, 1, 1, 0, 2, "", ""}),
            "{\"path\":\"x\",\"phase\":\"uploading\",\"done_chunks\":1,\"total_chunks\":3,"
            "\"official_available\":1,\"official_target\":1,\"p2p_available\":0,"
            "\"p2p_target\":2,\"current_peer_id\":\"\",\"current_peer_tier\":\"\"}");
}

class FileStatusTest : public LocalClientTest {
 protected:
  // Lists `official` official and `p2p` peer holders for hash.
  void hold(const std::string& hash, int official, int p2p) {
    // Only ever adds holders, under names that restart at 0 with each call, so a hash used again
    // would keep the holders it already had.
    for (int i = 0; i < official; ++i) {
      ASSERT_TRUE(
          client_->uploader().repl().markStored(hash, "off" + std::to_string(i), "official"));
    }
    for (int i = 0; i < p2p; ++i) {
      ASSERT_TRUE(client_->uploader().repl().markStored(hash, "peer" + std::to_string(i), "p2p"));
    }
  }
};

// Runs with two p2p replicas, so the targets are 3 in total, 1 official and 2 p2p. Each case sets
// holders and marks for its chunks, then checks the status computed from them.
TEST_F(FileStatusTest, FieldsFollowTheLeastReplicatedChunk) {
  const std::string h1(64, '1'), h2(64, '2'), h3(64, '3');
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> counts;  // (official, p2p) per chunk
    std::vector<bool> noCapacity;
    bool insufficientBalance;
    int64_t wantOff, wantP2P, wantMin;
    bool wantFull, wantNoCap, wantBalance;
  };
  // In the first case the p2p minimum goes from the target 2 to min(2, 3) = 2 and then to min(2,
  // 1) = 1, while official stays 1, giving 2 of 3. In the second, three p2p holders are capped at
  // 2 and MinReplicas is 2, yet the uncapped total of 3 keeps the capacity mark hidden.
  const Case cases[] = {
      {"weakest chunk decides",
       {{1, 3}, {1, 1}},
       {false, false},
       false,
       1,
       1,
       2,
       false,
       false,
       false},
      {"three peers but no official; full total is no shortage",
       {{0, 3}},
       {true},
       false,
       0,
       2,
       2,
       false,
       false,
       false},
      {"short chunk with the mark",
       {{1, 2}, {0, 1}},
       {false, true},
       false,
       0,
       1,
       1,
       false,
       true,
       false},
      {"balance flag only while short", {{1, 2}}, {false}, true, 1, 2, 3, true, false, false},
      {"balance flag shows when short", {{1, 1}}, {false}, true, 1, 1, 2, false, false, true},
      {"no chunks", {}, {}, true, 1, 2, 3, true, false, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> hashes;
    for (size_t i = 0; i < tc.counts.size(); ++i) {
      // Gives every case hashes of its own: case 2, chunk 1 is 63 times 'c' followed by "1". The
      // six letters suffice for the six cases; a seventh would come back to 'a' and inherit the
      // first case's holders.
      std::string h = std::string(63, 'a' + static_cast<char>(n % 6)) + std::to_string(i);
      hold(h, tc.counts[i].first, tc.counts[i].second);
      client_->uploader().setNoCapacity(h, tc.noCapacity[i]);
      hashes.push_back(h);
    }
    ++n;
    // Set in each case, false included, because the flag lives in the uploader and would carry
    // over from the case before.
    client_->uploader().setInsufficientBalance(tc.insufficientBalance);
    FileStatus s = client_->statusBoard().fileStatus({"f", 10, 1, hashes});
    EXPECT_EQ(s.OfficialReplicas, tc.wantOff);
    EXPECT_EQ(s.P2PReplicas, tc.wantP2P);
    EXPECT_EQ(s.MinReplicas, tc.wantMin);
    EXPECT_EQ(s.ReplicasTarget, 3);
    EXPECT_EQ(s.OfficialTarget, 1);
    EXPECT_EQ(s.P2PTarget, 2);
    EXPECT_EQ(s.FullyReplicated, tc.wantFull);
    EXPECT_EQ(s.NoCapacityAvailable, tc.wantNoCap);
    EXPECT_EQ(s.InsufficientBalance, tc.wantBalance);
    EXPECT_EQ(s.Chunks, static_cast<int64_t>(hashes.size()));
  }
}

// Local needs every chunk in the cache, so one absent hash turns it false. The download fields are
// looked up by path and are independent of the chunks.
TEST_F(FileStatusTest, LocalAndDownloadFields) {
  const std::string cached = cacheChunk(Bytes(10, 1));
  const std::string absent(64, 'f');
  EXPECT_TRUE(client_->statusBoard().fileStatus({"f", 10, 1, {cached}}).Local);
  EXPECT_FALSE(client_->statusBoard().fileStatus({"f", 10, 1, {cached, absent}}).Local);

  client_->reader().startDownload("f", 4);
  client_->reader().advanceDownload("f");
  // Advancing a path with no download must neither create a record nor touch that of "f", whose
  // count stays at 1 below.
  client_->reader().advanceDownload("other");  // no record: nothing
  FileStatus s = client_->statusBoard().fileStatus({"f", 10, 1, {cached}});
  EXPECT_TRUE(s.Downloading);
  EXPECT_EQ(s.DownloadedChunks, 1);
  EXPECT_EQ(s.DownloadTotalChunks, 4);
  client_->reader().finishDownload("f");
  EXPECT_FALSE(client_->statusBoard().fileStatus({"f", 10, 1, {cached}}).Downloading);
}

// Covers four paths: "a" is stored and being deleted, "b" is stored and being uploaded, "c" is
// only being uploaded, and "d" is an upload still in an earlier phase.
TEST_F(FileStatusTest, StatusesMergeDeletionsAndRunningUploads) {
  ASSERT_TRUE(client_->manifests().Save({"a", 1, 1, {std::string(64, 'a')}}));
  ASSERT_TRUE(client_->manifests().Save({"b", 2, 1, {std::string(64, 'b')}}));
  // Only marks the path as being deleted. The manifest remains, so "a" keeps its size and chunk
  // count beside the pending operation.
  client_->upkeep().deleting().start("a");
  auto upB = client_->uploader().startUpload("b");  // replaces b's status while it runs
  upB->setPhase(kPhaseUploading);
  upB->setTotalChunks(4);
  upB->advanceChunk();
  client_->uploader().startUpload("c")->setPhase(kPhaseUploading);           // new file: appended
  client_->uploader().startUpload("d")->setPhase(kPhaseCheckingCandidates);  // not shown yet

  auto list = client_->Statuses();
  ASSERT_TRUE(list.ok());
  std::map<std::string, FileStatus> byPath;
  for (const auto& s : *list) byPath[s.Path] = s;
  // The three are a, b and c; d is left out because its phase is not kPhaseUploading.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(byPath["a"].PendingOp, "deleting");
  EXPECT_EQ(byPath["a"].Size, 1);
  EXPECT_EQ(byPath["a"].Chunks, 1);
  // Built from defaults to show that the upload's status replaces the stored one: Size is 0 here
  // although the saved manifest of "b" has size 2.
  FileStatus wantB;
  wantB.Path = "b";
  wantB.PendingOp = "uploading";
  wantB.PendingDoneChunks = 1;
  wantB.PendingTotalChunks = 4;
  EXPECT_EQ(byPath["b"], wantB);
  EXPECT_EQ(byPath["c"].PendingOp, "uploading");
  // An upload without a manifest goes to the end, after the listed files.
  EXPECT_EQ(list->back().Path, "c");

  auto [progress, running] = client_->CurrentUploadProgress();
  EXPECT_TRUE(running);
  // Three uploads are running and one of them is reported, so the test asks only for a path and
  // does not depend on which one it is.
  EXPECT_FALSE(progress.Path.empty());
  // Every upload has to be finished, "d" included, before the progress call reports that none is
  // running.
  for (const char* p : {"b", "c", "d"}) client_->uploader().finishUpload(p);
  EXPECT_FALSE(client_->CurrentUploadProgress().second);
}

}  // namespace
}  // namespace lodestash::client::testing
