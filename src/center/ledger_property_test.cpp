// Token conservation under random operation sequences: after every step the
// tokens in accounts, pending earnings and lease escrow equal what entered
// from outside (grants and applied adjustments), and nothing is negative.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "center/ledger_random_ops.h"
#include "center/ledger_test_util.h"
#include "util/testing/temp_dir.h"

namespace lodestash::center {
namespace {

using testing::CountTokens;
using testing::RandomOps;
using util::testing::TempDir;

// fsync on tmpfs is free, so the many short sequences stay fast.
std::string FastBase() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : ::testing::TempDir();
}

// Ended leases hold no escrow; an exhausted one has no deposit left.
std::string CheckLeaseStates(Ledger& l) {
  auto leases = l.ListAllLeases();
  if (!leases) return leases.error().Message();
  for (const Lease& le : *leases) {
    bool ended =
        le.status == kLeaseClosed || le.status == kLeaseCancelled || le.status == kLeaseExhausted;
    if (ended && (le.deposit_remaining != 0 || le.first_period_remaining != 0)) {
      return le.id + " ended with escrow";
    }
    if (le.status == kLeaseCancelled && le.reserve_contribution != 0) {
      return le.id + " cancelled with a reserve";
    }
    if (le.status != kLeasePending && IsZeroTime(le.last_settled_at) &&
        le.status != kLeaseCancelled && le.status != kLeaseClosed) {
      return le.id + " billed without a confirmation time";
    }
  }
  return "";
}

TEST(LedgerPropertyTest, RandomSequencesConserveTokens) {
  constexpr int kSequences = 1500;
  constexpr int kSteps = 60;
  std::map<std::string, int> statuses;
  for (int seq = 0; seq < kSequences; ++seq) {
    RandomOps ops(0x5eed0000 + seq);
    TempDir dir(FastBase(), "ledger-");
    LedgerSettings settings = ops.Settings();
    auto ledger = OpenLedger(dir.path(), settings);
    ASSERT_TRUE(ledger.ok()) << ledger.error().Message();
    Ledger& l = **ledger;
    int64_t expected = 0;
    for (int step = 0; step < kSteps; ++step) {
      expected += ops.Step(l);
      ASSERT_EQ(ops.failure, "") << "sequence " << seq << " step " << step;
      testing::TokenCount c = CountTokens(l);
      ASSERT_EQ(c.total, expected)
          << "tokens created or lost: sequence " << seq << " step " << step;
      ASSERT_FALSE(c.negative) << "sequence " << seq << " step " << step << c.detail;
      if (step % 8 == 7) {
        ASSERT_EQ(CheckLeaseStates(l), "") << "sequence " << seq << " step " << step;
      }
    }
    auto leases = l.ListAllLeases();
    ASSERT_TRUE(leases.ok());
    for (const Lease& le : *leases) ++statuses[le.status];
  }
  // The generator must reach every lease state, not just refuse to open.
  for (std::string_view s :
       {kLeasePending, kLeaseActive, kLeaseExhausted, kLeaseClosed, kLeaseCancelled}) {
    EXPECT_GT(statuses[std::string(s)], kSequences / 20) << s;
  }
}

// Writers on many threads share one ledger the way HTTP handlers and the
// auditor do; the store's single writer commits their updates in batches and
// must keep every read-modify-write whole.
TEST(LedgerPropertyTest, ConcurrentWritersConserveTokens) {
  TempDir dir(FastBase(), "ledger-");
  RandomOps setup(7);
  auto ledger = OpenLedger(dir.path(), setup.Settings());
  ASSERT_TRUE(ledger.ok());
  Ledger& l = **ledger;
  int64_t grants = 0;
  for (const std::string& k : setup.keys) {
    ASSERT_TRUE(l.RegisterAccount(k).ok());
    grants += l.AdjustBalance(k, 500)->spendable;
  }
  constexpr int kThreads = 32;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RandomOps ops(100 + t, /*withAdjustments=*/false);
      for (int i = 0; i < 150 && ops.failure.empty(); ++i) ops.Step(l);
      failures[t] = ops.failure;
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_LT(l.Stats().commits, l.Stats().updates) << "no two updates ever shared a commit";
  testing::TokenCount c = CountTokens(l);
  EXPECT_EQ(c.total, grants);
  EXPECT_FALSE(c.negative) << c.detail;
  EXPECT_EQ(CheckLeaseStates(l), "");
}

}  // namespace
}  // namespace lodestash::center
