// Token conservation under random operation sequences: after every step the
// tokens in accounts, pending earnings and lease escrow equal what entered
// from outside (grants and applied adjustments), and nothing is negative.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "center/ledger_random_ops.h"
#include "center/ledger_test_util.h"

namespace lodestash::center {
namespace {

using testing::CountTokens;
using testing::RandomOps;
using testing::TempDir;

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
    bool ended = le.status == kLeaseClosed || le.status == kLeaseCancelled ||
                 le.status == kLeaseExhausted;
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
    TempDir dir(FastBase());
    LedgerSettings settings = ops.Settings();
    auto ledger = OpenLedger(dir.path(), settings);
    ASSERT_TRUE(ledger.ok()) << ledger.error().Message();
    Ledger& l = **ledger;
    int64_t expected = 0;
    for (int step = 0; step < kSteps; ++step) {
      expected += ops.Step(l);
      ASSERT_EQ(ops.failure, "") << "sequence " << seq << " step " << step;
      testing::TokenCount c = CountTokens(l);
      ASSERT_EQ(c.total, expected) << "tokens created or lost: sequence " << seq << " step "
                                   << step;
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
  for (std::string_view s : {kLeasePending, kLeaseActive, kLeaseExhausted, kLeaseClosed,
                             kLeaseCancelled}) {
    EXPECT_GT(statuses[std::string(s)], kSequences / 20) << s;
  }
}

}  // namespace
}  // namespace lodestash::center
