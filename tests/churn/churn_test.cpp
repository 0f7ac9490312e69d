// The network under churn, with real processes on loopback: a center with a
// 30-second billing unit, an official node, four provider peers and the
// user box syncing a folder of files of awkward sizes. Peers are killed
// with SIGKILL and started again, one is lost for good, the user box is
// killed twice in the middle of an upload, and files are rewritten and
// deleted meanwhile. Once the network has settled:
//  - the box's manifests describe exactly the files of the folder;
//  - every chunk they name has one official and at least two live peer
//    copies, each under one active lease (a third is printed as a note: an
//    auditor's repair and the box's top-up can still both replace one lost
//    copy), and no other chunk has an active lease;
//  - no provider that is alive was penalised for a failure;
//  - the tokens of balances, held-back earnings, escrow, fee sink and
//    reserve pool add up to what they were before the churn;
//  - `get` without the box's cache rebuilds every file byte for byte.
//
// LODESTASH_CHURN_DIR=<folder> runs the network in that folder (emptied
// first) and keeps it, with every process's whole output in logs/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "churn/churn_checks.h"
#include "churn/churn_network.h"
#include "churn/ledger_view.h"
#include "e2e/e2e_util.h"
#include "util/testing/temp_dir.h"

namespace lodestash::churn {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;
constexpr int kPeerReplicas = 2;
// Bounds on how long a broken run hangs, far above what a busy machine
// needs: the first placement of every chunk, one step of the churn (an
// upload, a top-up pass), and the settling after the churn (repairs and
// top-ups; the lost peer's grace of 30 s has passed during the churn).
constexpr auto kPlacedLimit = 180s;
constexpr auto kStepLimit = 120s;
constexpr auto kSettleLimit = 150s;
constexpr auto kLedgerLimit = 30s;
// Lines of the user box.
const std::string kPlaced = "CONFIRMED and recorded";
const std::string kTopUpPass = "DEBUG retryLoop: tick";
const std::vector<std::string> kBoxes = {"official", "peer1", "peer2", "peer3", "peer4", "me"};

// Prints how long each phase took, which tells a slow machine from a stuck
// step when a bound is reached.
class PhaseClock {
 public:
  void Lap(const char* phase) {
    const auto now = std::chrono::steady_clock::now();
    std::cout << "[churn] " << phase << ": "
              << std::chrono::duration<double>(now - last_).count() << " s" << std::endl;
    last_ = now;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// What the checks saw at one moment.
struct Look {
  Ledger ledger;
  std::vector<std::string> kept;  // chunks the manifests name
  std::vector<std::string> fileProblems, placementProblems, penaltyProblems;
  std::string error;  // the state could not be read
  // The state the network settles into. A penalty is never undone, so it
  // is no reason to wait longer.
  bool Settled() const {
    return error.empty() && fileProblems.empty() && placementProblems.empty();
  }
};

class Churn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* keep = std::getenv("LODESTASH_CHURN_DIR"); keep && *keep) {
      dir_ = fs::absolute(keep);
      fs::remove_all(dir_);
      fs::create_directories(dir_);
    } else {
      tmp_ = std::make_unique<util::testing::TempDir>("churn-test-");
      dir_ = tmp_->path();
    }
    net_ = std::make_unique<ChurnNetwork>(NetworkOptions{dir_, 4, kPeerReplicas});
  }
  void TearDown() override {
    if (!tmp_) net_->WriteLogs();
    net_.reset();
  }

  // Places a file in the sync folder whole: written beside it, then renamed
  // in, as an editor saves.
  void put(const std::string& rel, const std::string& data) {
    const fs::path staging = dir_ / "staging";
    e2e::WriteText(staging, data);
    fs::create_directories((net_->SyncDir() / rel).parent_path());
    fs::rename(staging, net_->SyncDir() / rel);
  }

  // Deletion is explicit: the file leaves the folder, then the box deletes
  // it from the network.
  void deleteFile(const std::string& rel) {
    ASSERT_TRUE(fs::remove(net_->SyncDir() / rel)) << rel;
    json::Value body = {{"path", rel}, {"is_folder", false}};
    auto deleted = net_->Ui("POST", "api/files/delete", body.dump());
    ASSERT_TRUE(deleted.ok()) << deleted.error().Message() << net_->LogTails();
  }

  size_t countInOutput(const std::string& name, const std::string& needle) const {
    size_t n = 0;
    for (const std::string& l : net_->CurrentOutput(name)) n += l.find(needle) != std::string::npos;
    return n;
  }

  // Waits until `done(output of the user box's current run)` holds.
  template <class Done>
  void waitForUserBox(const std::string& what, Done done) {
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (!done(net_->CurrentOutput("me"))) {
      ASSERT_LT(std::chrono::steady_clock::now(), end)
          << "waited in vain for the user box: " << what << net_->LogTails();
      std::this_thread::sleep_for(50ms);
    }
  }
  void waitForUserBoxLine(const std::string& needle) {
    ASSERT_NO_FATAL_FAILURE(waitForUserBox(needle, [&](const std::vector<std::string>& out) {
      return std::any_of(out.begin(), out.end(), [&](const std::string& l) {
        return l.find(needle) != std::string::npos;
      });
    }));
  }

  // Waits for the user box's next top-up pass (every 15 s), which also
  // publishes its root index; the churn goes on at that pace.
  void waitTopUpPass() {
    const size_t seen = countInOutput("me", kTopUpPass);
    ASSERT_NO_FATAL_FAILURE(waitForUserBox("a top-up pass", [&](const std::vector<std::string>& out) {
      return std::count_if(out.begin(), out.end(), [](const std::string& l) {
               return l.starts_with(kTopUpPass);
             }) > static_cast<std::ptrdiff_t>(seen);
    }));
  }

  // Places `rel` and waits until the user box is in the middle of its
  // upload: `placements` copies of its new chunks confirmed, the file not
  // synced yet.
  void putAndWaitMidUpload(const std::string& rel, const std::string& data, size_t placements) {
    put(rel, data);
    ASSERT_NO_FATAL_FAILURE(waitForUserBox(
        "copies of " + rel, [&](const std::vector<std::string>& out) {
          return newChunkPlacements(out, rel) >= placements;
        }));
    ASSERT_EQ(countInOutput("me", "client: synced " + rel + " "), 0u)
        << rel << " finished before the box could be killed in the middle of it";
  }

  // Copies confirmed, in the box's output, of chunks that had no copy
  // anywhere before, since it began uploading `rel` (uploads run one after
  // the other; top-ups only place chunks that have copies).
  static size_t newChunkPlacements(const std::vector<std::string>& out, const std::string& rel) {
    const std::string begin = "DEBUG checkCapacity: start rel=\"" + rel + "\"";
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const std::string& l) { return l.starts_with(begin); });
    auto hashIn = [](const std::string& l) { return l.substr(l.find("hash=") + 5, 64); };
    std::set<std::string> fresh;
    size_t placed = 0;
    for (; it != out.end(); ++it) {
      if (it->starts_with("DEBUG ensureReplicated: hash=") &&
          it->find(" confirmedOff=0 confirmedP2P=0 ") != std::string::npos) {
        fresh.insert(hashIn(*it));
      } else if (it->find(kPlaced) != std::string::npos && fresh.contains(hashIn(*it))) {
        ++placed;
      }
    }
    return placed;
  }

  Providers providers() const {
    Providers p;
    for (const std::string& name : kBoxes) {
      const Member& m = net_->Get(name);
      p.nameOf[m.pubkey] = name;
      if (name == "me") continue;
      if (net_->Alive(name)) p.blocks[m.pubkey] = net_->InstanceDir(name) / "blocks";
      if (lost_.contains(name)) p.lost.insert(m.pubkey);
    }
    p.official.insert(net_->Get("official").pubkey);
    return p;
  }

  Look look(const UserManifests& manifests) const {
    Look s;
    auto listed = manifests.List();
    auto ledger = ReadLedger(*net_, kLedgerLimit);
    if (!listed.ok() || !ledger.ok()) {
      s.error = !listed.ok() ? "manifests: " + listed.error().Message()
                             : "ledger: " + ledger.error().Message();
      return s;
    }
    s.ledger = std::move(*ledger);
    s.kept = KeptChunks(*listed);
    s.fileProblems = FileProblems(*listed, ReadSyncFolder(net_->SyncDir()));
    s.placementProblems = PlacementProblems(s.ledger, net_->Get("me").pubkey, s.kept,
                                            providers(), kPeerReplicas);
    s.penaltyProblems = PenaltyProblems(s.ledger, providers());
    return s;
  }

  // Looks every two seconds until the network has settled or `limit`
  // passes; the last look either way.
  Look waitSettled(const UserManifests& manifests, std::chrono::seconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Look s = look(manifests);
      if (s.Settled() || std::chrono::steady_clock::now() >= end) return s;
      std::this_thread::sleep_for(2s);
    }
  }

  // For failure messages: every problem, the leases and the logs.
  std::string explain(const Look& s) const {
    std::string out = s.error;
    for (const auto* list : {&s.fileProblems, &s.placementProblems, &s.penaltyProblems}) {
      for (const auto& p : *list) out += "\n  " + p;
    }
    return out + LeaseSummary(s.ledger, net_->Get("me").pubkey, s.kept, providers()) +
           net_->LogTails();
  }

  // `get` on a copy of the user box without its cache, into a fresh file.
  void expectRebuilt(const std::string& rel, const std::string& data) {
    const fs::path copy = net_->InstanceDir("me-copy");
    fs::remove_all(copy);
    fs::copy(net_->InstanceDir("me"), copy, fs::copy_options::recursive);
    fs::remove_all(copy / "cache");
    const fs::path out = dir_ / "rebuilt" / rel;
    fs::create_directories(out.parent_path());
    e2e::Ran got = e2e::RunToEnd({"get", "-instances-dir", net_->Instances().string(), "-name",
                                  "me-copy", "-file", rel, "-out", out.string()},
                                 {{"LODESTASH_PASSPHRASE", net_->Passphrase()}});
    ASSERT_EQ(got.exitCode, 0) << rel << ":\n" << got.Text();
    EXPECT_TRUE(e2e::ReadText(out) == data) << rel << " rebuilt with other bytes";
  }

  std::unique_ptr<util::testing::TempDir> tmp_;
  fs::path dir_;
  std::unique_ptr<ChurnNetwork> net_;
  std::set<std::string> lost_;  // peers killed for good
};

TEST_F(Churn, SettlesFullyReplicatedUnderLeasesWithTokensConservedAndFilesRebuilt) {
  // Sizes around the 1 MiB chunk: none, one byte, exactly one chunk, one
  // byte over, several chunks; some in nested folders.
  const std::vector<std::pair<std::string, std::string>> initial = {
      {"empty.bin", ""},
      {"one.bin", "x"},
      {"exact-mib.bin", randomBytes(kMiB, 1)},
      {"mib-plus-one.bin", randomBytes(kMiB + 1, 2)},
      {"several.bin", randomBytes(3 * kMiB + 4321, 3)},
      {"docs/deep/nested/note.txt", randomBytes(10000, 4)},
      {"docs/deep/nested/gone.bin", randomBytes(kMiB + 100, 5)},
      {"docs/rewrite.bin", randomBytes(2 * kMiB, 6)},
      {"old.bin", randomBytes(200000, 7)},
  };
  fs::create_directories(net_->SyncDir());
  for (const auto& [rel, data] : initial) put(rel, data);
  PhaseClock clock;
  ASSERT_NO_FATAL_FAILURE(net_->Start());
  clock.Lap("start");
  auto manifests = UserManifests::Open(net_->InstanceDir("me"), net_->Passphrase());
  ASSERT_TRUE(manifests.ok()) << manifests.error().Message();

  // Before the churn: everything placed, and the tokens are the boxes'
  // grants.
  const Look before = waitSettled(*manifests, kPlacedLimit);
  ASSERT_TRUE(before.Settled() && before.penaltyProblems.empty())
      << "the first placement did not complete" << explain(before);
  for (const std::string& name : kBoxes) {
    EXPECT_TRUE(before.ledger.ranks.contains(net_->Get(name).pubkey)) << name;
  }
  EXPECT_EQ(before.ledger.Total(),
            static_cast<int64_t>(kBoxes.size()) * NetworkOptions{}.bootstrapGrant)
      << before.ledger.Totals();
  clock.Lap("first placement");

  // The churn goes in rounds at the pace of the user box's top-up passes
  // (every 15 s). A peer stays down across one of them, a few auditor
  // passes but half the auditor's grace.
  //
  // Round 1: one peer is lost for good; its copies must be made again
  // elsewhere. The user box dies in the middle of an upload while peer1 is
  // down, and a file changes while the box is down.
  net_->Kill("peer4");
  lost_.insert("peer4");
  net_->Kill("peer1");
  ASSERT_NO_FATAL_FAILURE(putAndWaitMidUpload("big.bin", randomBytes(8 * kMiB + 5, 8), 3));
  net_->Kill("me");
  put("docs/rewrite.bin", randomBytes(2 * kMiB + 17, 9));
  ASSERT_NO_FATAL_FAILURE(net_->Restart("me"));
  ASSERT_NO_FATAL_FAILURE(waitTopUpPass());
  ASSERT_NO_FATAL_FAILURE(net_->Restart("peer1"));

  // Round 2: deletions while a holder is down, after the box has published
  // a root index that still names the files (its first pass does); the box
  // dies before its next pass.
  ASSERT_NO_FATAL_FAILURE(waitForUserBoxLine("client: published root index"));
  net_->Kill("peer2");
  ASSERT_NO_FATAL_FAILURE(deleteFile("old.bin"));
  ASSERT_NO_FATAL_FAILURE(deleteFile("docs/deep/nested/gone.bin"));
  net_->Kill("me");
  ASSERT_NO_FATAL_FAILURE(net_->Restart("me"));
  ASSERT_NO_FATAL_FAILURE(waitTopUpPass());
  ASSERT_NO_FATAL_FAILURE(net_->Restart("peer2"));

  // Round 3: a rewrite while another holder is down.
  net_->Kill("peer3");
  put("several.bin", randomBytes(5 * kMiB + 3, 10));
  ASSERT_NO_FATAL_FAILURE(waitForUserBoxLine("client: synced several.bin "));
  ASSERT_NO_FATAL_FAILURE(waitTopUpPass());
  ASSERT_NO_FATAL_FAILURE(net_->Restart("peer3"));

  // Round 4: the user box dies in the middle of an upload once more.
  net_->Kill("peer1");
  ASSERT_NO_FATAL_FAILURE(putAndWaitMidUpload("docs/late/late.bin", randomBytes(4 * kMiB, 11), 2));
  net_->Kill("me");
  ASSERT_NO_FATAL_FAILURE(net_->Restart("me"));
  ASSERT_NO_FATAL_FAILURE(waitTopUpPass());
  ASSERT_NO_FATAL_FAILURE(net_->Restart("peer1"));

  clock.Lap("churn");
  const Look after = waitSettled(*manifests, kSettleLimit);
  clock.Lap("settling");
  ASSERT_TRUE(after.error.empty()) << after.error;
  EXPECT_TRUE(after.Settled() && after.penaltyProblems.empty())
      << "after the churn:" << explain(after);
  EXPECT_EQ(after.ledger.Total(), before.ledger.Total())
      << "tokens before the churn: " << before.ledger.Totals()
      << "\ntokens after the churn:  " << after.ledger.Totals();

  // Every file of the folder comes back from the network alone.
  ASSERT_NO_FATAL_FAILURE(net_->Stop("me"));
  for (const auto& [rel, data] : ReadSyncFolder(net_->SyncDir())) expectRebuilt(rel, data);
  clock.Lap("get");
}

}  // namespace
}  // namespace lodestash::churn
