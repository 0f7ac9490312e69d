// A center killed with SIGKILL in the middle of a stream of write
// transactions from many threads leaves a store that reopens at once, with
// every token accounted for and every answered update kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <sstream>
#include <set>
#include <thread>
#include <vector>

#include "center/ledger_random_ops.h"
#include "center/ledger_test_util.h"
#include "util/testing/killed_child.h"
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

constexpr int kWriterThreads = 8;

// Child: random operations forever on several threads (so the store commits
// batches), each reporting progress every 10 steps.
[[noreturn]] void RunWriter(const std::string& dir, uint64_t seed, int progressFd) {
  auto l = OpenLedger(dir, CrashSettings());
  if (!l) _exit(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriterThreads; ++t) {
    threads.emplace_back([&, t] {
      // No adjustments: the only tokens are the grants paid before the fork.
      RandomOps ops(seed * 100 + t, /*withAdjustments=*/false);
      for (uint64_t step = 1;; ++step) {
        ops.Step(**l);
        if (!ops.failure.empty()) _exit(3);
        if (step % 10 == 0 && write(progressFd, "s", 1) != 1) _exit(4);
      }
    });
  }
  for (auto& t : threads) t.join();
  _exit(5);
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
    const int target = 20 * kWriterThreads + static_cast<int>(rng() % 160);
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
    auto o =
        l->OpenLease(keys.keys[0], "crash-prov", "p", "crash" + std::to_string(round), 1, keys.now);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(o->lease_id, "L" + std::to_string(leases->size() + 1));
  }
}

// Where the child dies: killed from outside while it runs, or by itself on
// the writer thread after the updates of a batch ran and before the batch
// commits, or on the sync thread after a batch committed and before the sync
// that would answer its callers.
enum class KillPoint { kFromOutside, kBeforeBatchCommit, kBeforeAnsweringSync };

// Child: kWriterThreads threads open leases under fresh hashes; each answered
// open is reported as one line "<lease ID> <thread> <n>\n" (one write, so
// lines from several threads never mix).
[[noreturn]] void RunOpener(const std::string& dir, KillPoint kill, int ackFd) {
  StoreOptions hooks;
  std::atomic<int> seen{0};
  if (kill == KillPoint::kBeforeBatchCommit) {
    hooks.beforeCommit = [&](size_t n) {
      if (n > 1 && ++seen == 25) raise(SIGKILL);
    };
  } else if (kill == KillPoint::kBeforeAnsweringSync) {
    hooks.beforeSync = [&] {
      if (++seen == 25) raise(SIGKILL);
    };
  }
  auto l = OpenLedger(dir, CrashSettings(), hooks);
  if (!l) _exit(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriterThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string req(64, 'a' + t);
      for (int n = 0;; ++n) {
        auto o = (*l)->OpenLease(req, "prov", "peer", fmt::format("{}-{}", t, n), 1, Time());
        if (!o) _exit(3);
        std::string line = fmt::format("{} {} {}\n", o->lease_id, t, n);
        if (write(ackFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
      }
    });
  }
  for (auto& t : threads) t.join();
  _exit(5);
}

TEST(LedgerCrashTest, EveryAnsweredUpdateSurvivesAKill) {
  const std::pair<KillPoint, const char*> points[] = {
      {KillPoint::kFromOutside, "killed from outside"},
      {KillPoint::kBeforeBatchCommit, "killed before a batch commits"},
      {KillPoint::kBeforeAnsweringSync, "killed before the sync that answers a batch"},
  };
  for (const auto& [point, name] : points) {
    SCOPED_TRACE(name);
    TempDir dir;  // a real file system: commits really sync
    int64_t grants = 0;
    {
      auto l = testing::MustOpen(dir.path(), CrashSettings());
      ASSERT_NE(l, nullptr);
      for (int t = 0; t < kWriterThreads; ++t) {
        auto r = l->RegisterAccount(std::string(64, 'a' + t));
        ASSERT_TRUE(r.ok());
        grants += r->spendable;
        grants += l->AdjustBalance(std::string(64, 'a' + t), 1 << 20)->spendable - r->spendable;
      }
    }
    // From outside it dies once 300 opens were answered; otherwise by itself
    // at its kill point.
    const KillPoint at = point;  // clang before 16 cannot capture a structured binding
    auto run = util::testing::RunKilledChild([&](int fd) { RunOpener(dir.path(), at, fd); },
                                             at == KillPoint::kFromOutside ? 300 : 0);
    ASSERT_FALSE(run.stalled) << "the child did not die at its kill point";
    ASSERT_TRUE(run.diedBySigkill) << "child ended with status " << run.status;

    auto l = testing::MustOpen(dir.path(), CrashSettings());
    ASSERT_NE(l, nullptr);
    int answered = 0;
    std::set<std::string> ids;
    for (const std::string& line : run.lines) {
      std::istringstream words(line);
      std::string id;
      int t = 0, n = 0;
      if (!(words >> id >> t >> n)) continue;
      ++answered;
      auto lease = l->GetLease(id);
      ASSERT_TRUE(lease.ok()) << "answered lease " << id << " was lost";
      EXPECT_EQ(lease->hash, fmt::format("{}-{}", t, n));
      EXPECT_EQ(lease->requester_pubkey, std::string(64, 'a' + t));
      EXPECT_TRUE(ids.insert(id).second) << id << " answered twice";
    }
    EXPECT_GT(answered, 0);
    testing::TokenCount c = CountTokens(*l);
    EXPECT_EQ(c.total, grants);
    EXPECT_FALSE(c.negative) << c.detail;
  }
}

}  // namespace
}  // namespace lodestash::center
