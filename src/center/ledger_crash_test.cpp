// A center killed with SIGKILL in the middle of a stream of write
// transactions leaves a store that reopens at once, with every token
// accounted for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "center/ledger_random_ops.h"
#include "center/ledger_test_util.h"
#include "util/testing/temp_dir.h"

namespace lodestash::center {
namespace {

using testing::CountTokens;
using testing::RandomOps;
using util::testing::TempDir;

LedgerSettings CrashSettings() {
  LedgerSettings s = testing::ExampleSettings();
  s.defaultGraceTime = 3;
  s.rebalanceReservePoolCap = 20;
  s.holdingTime = 2;
  return s;
}

// Child: random operations forever, reporting progress every 10 steps.
[[noreturn]] void RunWriter(const std::string& dir, uint64_t seed, int progressFd) {
  auto l = OpenLedger(dir, CrashSettings());
  if (!l) _exit(2);
  // No adjustments: the only tokens are the grants paid before the fork.
  RandomOps ops(seed, /*withAdjustments=*/false);
  for (uint64_t step = 1;; ++step) {
    ops.Step(**l);
    if (!ops.failure.empty()) _exit(3);
    if (step % 10 == 0 && write(progressFd, "s", 1) != 1) _exit(4);
  }
}

TEST(LedgerCrashTest, KilledWriterLeavesAConsistentStore) {
  TempDir dir;  // a real file system: commits really sync
  RandomOps keys(1);
  int64_t grants = 0;
  {
    auto l = testing::MustOpen(dir.path(), CrashSettings());
    ASSERT_NE(l, nullptr);
    for (const std::string& k : keys.keys) grants += l->RegisterAccount(k)->spendable;
  }
  std::mt19937 rng(42);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(progress[0]);
      RunWriter(dir.path(), 1000 + round, progress[1]);
    }
    close(progress[1]);
    // Let it commit some hundreds of transactions (a different number each
    // round), then kill it while it runs on into the next batch.
    const int target = 20 + static_cast<int>(rng() % 20);
    char buf[16];
    int batches = 0;
    while (batches < target) {
      ssize_t n = read(progress[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << "writer died early";
      batches += static_cast<int>(n);
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited on its own with " << WEXITSTATUS(status);
    close(progress[0]);

    auto l = testing::MustOpen(dir.path(), CrashSettings());
    ASSERT_NE(l, nullptr);
    testing::TokenCount c = CountTokens(*l);
    EXPECT_EQ(c.total, grants);
    EXPECT_FALSE(c.negative) << c.detail;
    auto leases = l->ListAllLeases();
    ASSERT_TRUE(leases.ok());
    EXPECT_FALSE(leases->empty());
    // Still writable, and the lease counter continues after the last ID.
    ASSERT_TRUE(l->AdjustBalance(keys.keys[0], 100).ok());
    grants += 100;
    auto o = l->OpenLease(keys.keys[0], "crash-prov", "p", "crash" + std::to_string(round), 1,
                          keys.now);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(o->lease_id, "L" + std::to_string(leases->size() + 1));
  }
}

}  // namespace
}  // namespace lodestash::center
