// bench-deps: lodestash_center
// bench-main: own
//
// Durable ledger throughput: open + confirm lease pairs per second with 1 and
// with 8 writer threads, next to this file system's raw fsync rate measured in
// the same run (write 4 KiB + fdatasync on a file in the same directory).
//
// LMDB has no group commit: one write transaction at a time, and each commit
// syncs on its own (data pages, then the meta page), so extra writer threads
// queue on the writer lock instead of sharing a sync. Expect roughly
// fsync_rate / (2 commits per pair × syncs per commit) pairs per second,
// whatever the thread count.
//
// OpenLease scans the whole lease bucket for an open lease of the same
// requester, provider and hash (there is no index), so the rate falls as the
// bucket grows; the pair count is printed with each figure.
//
// Usage: ledger_bench [dir] [seconds per measurement]   (dir default /var/tmp)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "center/ledger.h"

using namespace lodestash::center;
using Clock = std::chrono::steady_clock;

namespace {

double FsyncRate(const std::string& dir, double seconds) {
  std::string path = dir + "/fsync-probe";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    perror("open fsync probe");
    exit(1);
  }
  char block[4096] = {};
  int n = 0;
  auto start = Clock::now();
  std::chrono::duration<double> spent{};
  while (spent.count() < seconds) {
    if (pwrite(fd, block, sizeof block, 0) != sizeof block || fdatasync(fd) != 0) {
      perror("fsync probe");
      exit(1);
    }
    ++n;
    spent = Clock::now() - start;
  }
  ::close(fd);
  ::unlink(path.c_str());
  return n / spent.count();
}

struct Run {
  double pairsPerSec;
  long pairs;
  double updatesPerCommit;
};

Run OpenConfirmPairs(const std::string& dir, int threads, double seconds) {
  std::string sub = dir + "/ledger-" + std::to_string(threads);
  std::filesystem::create_directories(sub);
  LedgerSettings s;
  s.defaultGraceTime = 72;
  s.bootstrapGrant = int64_t{1} << 50;
  s.rate = 1;
  s.unitDuration = std::chrono::hours(1);
  auto l = OpenLedger(sub, s);
  if (!l) {
    fprintf(stderr, "open ledger: %s\n", l.error().Message().c_str());
    exit(1);
  }
  Ledger& ledger = **l;
  for (int t = 0; t < threads; ++t) (void)ledger.RegisterAccount(std::string(64, 'a' + t));

  std::atomic<long> pairs{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::string req(64, 'a' + t);
      for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        auto now = std::chrono::system_clock::now();
        // A content-hash-shaped name, unique per pair.
        std::string hash = fmt::format("{:032x}{:032x}", t, i);
        auto o = ledger.OpenLease(req, std::string(64, 'f'), "peer", hash, 1, now);
        if (!o || !ledger.ConfirmLease(o->lease_id, now)) {
          fprintf(stderr, "lease op failed\n");
          exit(1);
        }
        pairs.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  std::chrono::duration<double> spent = Clock::now() - start;
  StoreStats st = ledger.Stats();
  ledger.CloseDB();
  std::filesystem::remove_all(sub);
  return Run{pairs.load() / spent.count(), pairs.load(),
             st.commits ? double(st.updates) / double(st.commits) : 0};
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/var/tmp";
  double seconds = argc > 2 ? atof(argv[2]) : 3.0;
  std::string dir = base + "/ledger-bench-XXXXXX";
  if (!mkdtemp(dir.data())) {
    perror("mkdtemp");
    return 1;
  }
  printf("directory: %s (%.1f s per measurement)\n", dir.c_str(), seconds);
  double fsyncs = FsyncRate(dir, seconds);
  printf("fsync baseline: %.0f write+fdatasync/s\n", fsyncs);
  double single = 0;
  for (int threads : {1, 8, 32}) {
    Run r = OpenConfirmPairs(dir, threads, seconds);
    if (threads == 1) single = r.pairsPerSec;
    printf("open+confirm, %2d client(s): %6.0f pairs/s (%ld pairs, %.1f updates per commit) = "
           "%.2f updates per baseline fsync, %.1fx one client\n",
           threads, r.pairsPerSec, r.pairs, r.updatesPerCommit, 2 * r.pairsPerSec / fsyncs,
           r.pairsPerSec / single);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
