// The sync folder on a loopback network in one process: a real center, one
// official provider and two peer providers, and a client that syncs a folder.
//
//   sync_bench [small files] [big file MiB]        (default 10000 x 4 KiB, 1024 MiB)
//   LODESTASH_BENCH_DIR=/dev/shm sync_bench        (the default: no disk waits)
//
// initial:   the first syncAll over the small files (each uploaded to three
//            providers under three leases), in files/s and MB/s; baseline: the
//            local part of the same work (read, encrypt, hash, cache put,
//            manifest save) for the same files.
// unchanged: syncAll over the same files once they are fully replicated;
//            baseline: a bare walk with a stat of every file. Counts the
//            exchanges and chunk reads it caused (both must be 0).
// big:       syncFile of one large file, in MB/s, with the growth of the
//            process's resident memory over the run (sampled); baseline: the
//            local part (read, encrypt, hash, cache put) of the same file.
// bench-deps: lodestash_client lodestash_provider lodestash_center lodestash_http
// bench-main: own
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "../tests/client/loopback_net.h"
#include "client/sync_walk.h"

using namespace lodestash;
using namespace lodestash::client;
using namespace lodestash::client::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counts the log lines that show work on the network or on chunks; drops the
// rest unformatted-cheap (the sink only sees formatted lines).
struct counters {
  std::atomic<int64_t> stored{0}, stats{0}, topups{0}, providerLines{0};
};

util::Log clientLog(counters& c) {
  static const bool trace = std::getenv("SYNC_BENCH_TRACE") != nullptr;
  static const auto t0 = Clock::now();
  return util::Log([&c](std::string_view line) {
    if (trace) {
      std::fprintf(stderr, "%10.3f ms %.*s\n", secs(Clock::now() - t0) * 1e3,
                   static_cast<int>(line.size()), line.data());
    }
    if (line.starts_with("client: stored chunk ")) ++c.stored;
    if (line.starts_with("DEBUG p2pCandidates: ") || line.starts_with("DEBUG officialCandidates: "))
      ++c.stats;
    if (line.find("NEEDS topup") != std::string_view::npos) ++c.topups;
    if (line.starts_with("client: sync ") || line.starts_with("client: push chunk "))
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
}

int64_t rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      int64_t v = 0;
      f >> v;
      return v;
    }
    std::getline(f, key);
  }
  return 0;
}

// Samples the resident size until stopped; the highest value seen.
class rssSampler {
 public:
  rssSampler()
      : t_([this] {
          while (!stop_.load()) {
            peak_ = std::max<int64_t>(peak_.load(), rssKiB());
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  int64_t Stop() {
    stop_ = true;
    t_.join();
    return std::max<int64_t>(peak_.load(), rssKiB());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{0};
  std::thread t_;
};

// n bytes that differ between seeds (no two files share a chunk).
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<uint8_t>(x);
  }
  return b;
}

void writeFile(const fs::path& p, const Bytes& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The local part of syncing files: read, encrypt, hash, cache put, and a
// manifest save per file, into stores of their own.
double localBaseline(const std::vector<fs::path>& files, const fs::path& dir, bool manifests) {
  auto cache = storage::BlockStore::Open(dir / "cache", -1);
  manifestStore store(dir / "manifests", Bytes(32, 7), {});
  const Bytes key(32, 7);
  Bytes buf(kChunkSize);
  auto start = Clock::now();
  for (const auto& p : files) {
    FILE* f = std::fopen(p.c_str(), "rb");
    FileManifest man;
    man.Path = p.filename().string();
    for (;;) {
      size_t n = std::fread(buf.data(), 1, buf.size(), f);
      if (n == 0) break;
      auto blob = crypto::Encrypt(key, ByteView(buf.data(), n));
      std::string hash = crypto::ContentHash(*blob);
      (void)(*cache)->Put(hash, *blob);
      man.ChunkHashes.push_back(hash);
      man.Size += static_cast<int64_t>(n);
    }
    std::fclose(f);
    if (manifests) (void)store.Save(man);
  }
  double s = secs(Clock::now() - start);
  fs::remove_all(dir);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int nFiles = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int64_t bigMiB = argc > 2 ? std::atoll(argv[2]) : 1024;
  const size_t smallBytes = 4096;
  const char* base = std::getenv("LODESTASH_BENCH_DIR");
  fs::path root = fs::path(base ? base : "/dev/shm") / ("sync-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);

  NetOptions o;
  o.peers = 2;
  auto net = LoopbackNet::Start(root / "net", std::move(o));
  if (!net) {
    std::fprintf(stderr, "start net: %s\n", net.error().Message().c_str());
    return 1;
  }
  const fs::path syncDir = root / "sync";
  fs::create_directories(syncDir / "small");
  std::vector<fs::path> small;
  for (int i = 0; i < nFiles; ++i) {
    small.push_back(syncDir / "small" / ("f" + std::to_string(i) + ".bin"));
    writeFile(small.back(), Pattern(smallBytes, static_cast<uint32_t>(i)));
  }

  counters cnt;
  auto client = (*net)->NewClient(2, {}, clientLog(cnt), true, nullptr, syncDir);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().Message().c_str());
    return 1;
  }
  Client& c = **client;
  auto [ctx, cancel] = util::WithCancel(util::Context::Background());

  // ---- initial sync of the small files ----
  double base1 = localBaseline(small, root / "baseline", true);
  auto t0 = Clock::now();
  if (auto st = c.syncAll(ctx); !st)
    std::fprintf(stderr, "syncAll: %s\n", st.error().Message().c_str());
  double s1 = secs(Clock::now() - t0);
  auto statuses = c.Statuses();
  int full = 0;
  for (const auto& s : *statuses) full += s.FullyReplicated;
  std::printf(
      "initial:   %d files of %zu B in %.2f s: %.1f files/s, %.2f MB/s (%d fully replicated)\n",
      nFiles, smallBytes, s1, nFiles / s1, nFiles * double(smallBytes) / 1e6 / s1, full);
  std::printf("           baseline (local work only) %.2f s: %.1f files/s; ratio %.1fx slower\n",
              base1, nFiles / base1, s1 / base1);

  // ---- syncAll over unchanged, fully replicated files ----
  int64_t bare = 0;
  auto tb = Clock::now();
  (void)walkTree(syncDir, [&](const walkEntry& e) {
    struct stat st {};
    if (::stat(e.abs.c_str(), &st) == 0) bare += st.st_size > 0;
    return util::Ok();
  });
  double sBase = secs(Clock::now() - tb);
  const int64_t stored0 = cnt.stored, stats0 = cnt.stats, topups0 = cnt.topups;
  std::vector<double> runs;
  const char* rep = std::getenv("SYNC_BENCH_UNCHANGED_RUNS");
  const int unchangedRuns = std::max(3, rep ? std::atoi(rep) : 3);
  for (int i = 0; i < unchangedRuns; ++i) {
    auto t = Clock::now();
    (void)c.syncAll(ctx);
    runs.push_back(secs(Clock::now() - t));
  }
  std::sort(runs.begin(), runs.end());
  // Where an unchanged file's time goes: loading its manifest, and the
  // top-up check of its chunks.
  std::vector<FileManifest> mans;
  auto tl = Clock::now();
  for (int i = 0; i < nFiles; ++i) {
    if (auto m = c.loadManifest("small/f" + std::to_string(i) + ".bin"))
      mans.push_back(std::move(*m));
  }
  double sLoad = secs(Clock::now() - tl);
  auto tr = Clock::now();
  for (const auto& m : mans) c.ensureManifestReplicated(ctx, m);
  double sTop = secs(Clock::now() - tr);
  std::printf(
      "unchanged: syncAll over %d files: median %.3f s (min %.3f, max %.3f); "
      "stores %lld, candidate queries %lld, top-ups with chunk reads %lld\n",
      nFiles, runs[runs.size() / 2], runs.front(), runs.back(),
      static_cast<long long>(cnt.stored - stored0), static_cast<long long>(cnt.stats - stats0),
      static_cast<long long>(cnt.topups - topups0));
  std::printf("           of which: manifest loads %.3f s, top-up checks %.3f s\n", sLoad, sTop);
  std::printf("           baseline (walk + stat only, %lld files) %.3f s; ratio %.1fx\n",
              static_cast<long long>(bare), sBase, runs[runs.size() / 2] / sBase);

  // ---- one big file ----
  if (bigMiB > 0) {
    const fs::path big = syncDir / "big.bin";
    {
      std::ofstream f(big, std::ios::binary);
      Bytes chunk = Pattern(kChunkSize, 99);
      for (int64_t i = 0; i < bigMiB; ++i) {
        chunk[0] = static_cast<uint8_t>(i);
        f.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(chunk.size()));
      }
    }
    double baseBig = localBaseline({big}, root / "baseline-big", false);
    const int64_t rss0 = rssKiB();
    rssSampler sampler;
    auto tg = Clock::now();
    auto st = c.syncFile(ctx, big, "big.bin");
    double sg = secs(Clock::now() - tg);
    const int64_t peak = sampler.Stop();
    if (!st) std::fprintf(stderr, "syncFile big: %s\n", st.error().Message().c_str());
    auto man = c.loadManifest("big.bin");
    bool full = man && c.fileStatus(*man).FullyReplicated;
    std::printf(
        "big:       %lld MiB in %.2f s: %.1f MB/s of file (x3 replicas + read-back); "
        "fully replicated %s\n",
        static_cast<long long>(bigMiB), sg, bigMiB * 1.048576 / sg, full ? "yes" : "no");
    std::printf("           baseline (local work only) %.2f s: %.1f MB/s; ratio %.1fx slower\n",
                baseBig, bigMiB * 1.048576 / baseBig, sg / baseBig);
    std::printf("           resident memory: %lld MiB before, peak %lld MiB during (+%lld MiB)\n",
                static_cast<long long>(rss0 / 1024), static_cast<long long>(peak / 1024),
                static_cast<long long>((peak - rss0) / 1024));
  }

  cancel();
  client->reset();
  net->reset();
  fs::remove_all(root);
  return 0;
}
