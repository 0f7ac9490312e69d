// bench-deps: lodestash_center lodestash_http lodestash_centerapi lodestash_crypto
// bench-main: own
//
// Durable ledger throughput: open + confirm lease pairs per second with 1, 8
// and 32 concurrent clients, next to this file system's raw fsync rate
// measured in the same round (write 4 KiB + fdatasync on a file in the same
// directory).
//
//   direct: client threads call the ledger in process.
//   http:   client threads each with their own signing key call the center's
//           HTTP API on loopback (signed requests, one connection per call),
//           the way boxes do.
//
// The store commits the updates that arrive while a commit is being synced as
// one batch, so more clients share each sync; "updates per commit" shows how
// many did. One update alone needs two syncs in a row (its pages, then the
// meta page that makes them current).
//
// A shared disk's sync rate drifts by the second, so the measurements run in
// rounds, each round measuring the fsync baseline and then every client
// count; the median of each figure over the rounds is printed last, with
// every ratio taken within a round.
//
// Usage: ledger_bench [dir] [seconds per measurement] [rounds] [direct|http|both]
//        (dir default /var/tmp, 2 s, 3 rounds, both)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "center/ledger.h"
#include "center/testing/test_center.h"
#include "centerapi/client.h"
#include "crypto/ed25519.h"

using namespace lodestash;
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

LedgerSettings BenchSettings() {
  LedgerSettings s;
  s.defaultGraceTime = 72;
  s.bootstrapGrant = int64_t{1} << 50;
  s.rate = 1;
  s.unitDuration = std::chrono::hours(1);
  return s;
}

struct Run {
  double pairsPerSec = 0;
  long pairs = 0;
  double updatesPerCommit = 0;
};

// Runs `pair(client, i)` on `clients` threads for `seconds`; each call is one
// open + confirm and returns false on failure.
template <class Pair>
Run Drive(int clients, double seconds, Ledger& ledger, Pair pair) {
  StoreStats before = ledger.Stats();
  std::atomic<long> pairs{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int t = 0; t < clients; ++t) {
    workers.emplace_back([&, t] {
      for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (!pair(t, i)) {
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
  StoreStats after = ledger.Stats();
  uint64_t commits = after.commits - before.commits;
  return Run{pairs.load() / spent.count(), pairs.load(),
             commits ? double(after.updates - before.updates) / double(commits) : 0};
}

// A content-hash-shaped name, unique per client and pair.
std::string HashFor(int client, long i) { return fmt::format("{:032x}{:032x}", client, i); }

Run DirectPairs(const std::string& dir, int clients, double seconds) {
  std::string sub = dir + "/ledger-" + std::to_string(clients);
  std::filesystem::create_directories(sub);
  auto l = OpenLedger(sub, BenchSettings());
  if (!l) {
    fprintf(stderr, "open ledger: %s\n", l.error().Message().c_str());
    exit(1);
  }
  Ledger& ledger = **l;
  for (int t = 0; t < clients; ++t)
    (void)ledger.RegisterAccount(std::string(64, 'a' + t % 26) + std::to_string(t));
  Run r = Drive(clients, seconds, ledger, [&](int t, long i) {
    std::string req = std::string(64, 'a' + t % 26) + std::to_string(t);
    auto now = std::chrono::system_clock::now();
    auto o = ledger.OpenLease(req, std::string(64, 'f'), "peer", HashFor(t, i), 1, now);
    return o && ledger.ConfirmLease(o->lease_id, now).ok();
  });
  ledger.CloseDB();
  std::filesystem::remove_all(sub);
  return r;
}

Run HttpPairs(const std::string& dir, int clients, double seconds) {
  std::string sub = dir + "/center-" + std::to_string(clients);
  testing::TestCenter center(sub, BenchSettings());
  if (!center.Ok()) {
    fprintf(stderr, "center: %s\n", center.Failure().c_str());
    exit(1);
  }
  std::vector<std::unique_ptr<centerapi::Client>> cs;
  auto ctx = util::Context::Background();
  for (int t = 0; t < clients; ++t) {
    auto key = crypto::NewSigningKey();
    if (!key) exit(1);
    cs.push_back(std::make_unique<centerapi::Client>(center.URL(), *key));
    if (!cs.back()->Register(ctx)) {
      fprintf(stderr, "register failed\n");
      exit(1);
    }
  }
  const std::string provider(64, 'f');
  Run r = Drive(clients, seconds, center.ledger(), [&](int t, long i) {
    auto o = cs[t]->OpenLease(ctx, provider, "peer", HashFor(t, i), 1);
    if (!o) fprintf(stderr, "open: %s\n", o.error().Message().c_str());
    return o && cs[t]->ConfirmLease(ctx, o->lease_id).ok();
  });
  center.Stop();
  center.ledger().CloseDB();
  std::filesystem::remove_all(sub);
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/var/tmp";
  double seconds = argc > 2 ? atof(argv[2]) : 2.0;
  int rounds = argc > 3 ? atoi(argv[3]) : 3;
  std::string which = argc > 4 ? argv[4] : "both";
  std::string dir = base + "/ledger-bench-XXXXXX";
  if (!mkdtemp(dir.data())) {
    perror("mkdtemp");
    return 1;
  }
  printf("directory: %s (%.1f s per measurement, %d rounds)\n", dir.c_str(), seconds, rounds);
  const int kClients[] = {1, 8, 32};
  std::vector<std::string> modes;
  if (which != "http") modes.push_back("direct");
  if (which != "direct") modes.push_back("http");

  // figure name -> one value per round
  std::map<std::string, std::vector<double>> figures;
  std::vector<std::string> order;
  auto note = [&](const std::string& name, double v) {
    if (!figures.count(name)) order.push_back(name);
    figures[name].push_back(v);
  };
  for (int round = 0; round < rounds; ++round) {
    double fsyncs = FsyncRate(dir, seconds);
    printf("round %d: fsync baseline %.0f write+fdatasync/s\n", round + 1, fsyncs);
    note("fsync baseline (/s)", fsyncs);
    for (const std::string& mode : modes) {
      double single = 0;
      for (int clients : kClients) {
        Run r = mode == "direct" ? DirectPairs(dir, clients, seconds)
                                 : HttpPairs(dir, clients, seconds);
        if (clients == 1) single = r.pairsPerSec;
        printf(
            "  %-6s %2d client(s): %7.0f pairs/s (%ld pairs, %.1f updates per commit) = %.2f "
            "updates per baseline fsync, %.1fx one client\n",
            mode.c_str(), clients, r.pairsPerSec, r.pairs, r.updatesPerCommit,
            2 * r.pairsPerSec / fsyncs, r.pairsPerSec / single);
        std::string name = fmt::format("{} {:2d} client(s)", mode, clients);
        note(name + " pairs/s", r.pairsPerSec);
        note(name + " updates per baseline fsync", 2 * r.pairsPerSec / fsyncs);
        if (clients > 1) note(name + " x one client", r.pairsPerSec / single);
      }
    }
  }
  printf("medians over %d rounds:\n", rounds);
  for (const std::string& name : order)
    printf("  %-48s %9.2f\n", name.c_str(), Median(figures[name]));
  std::filesystem::remove_all(dir);
  return 0;
}
