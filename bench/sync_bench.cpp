// The sync folder on a loopback network in one process: a real center, one
// official provider and two peer providers, and a client that syncs a folder.
//
//   sync_bench [initial files] [unchanged files] [big file MiB]
//                                      (default 1000 and 10000 files of 4 KiB, 1024 MiB)
//   LODESTASH_BENCH_DIR=/dev/shm sync_bench        (the default: no disk waits)
//
// initial:   the first syncAll over the small files (each uploaded to three
//            providers under three leases), in files/s and MB/s; baseline: the
//            local part of the same work (read, encrypt, hash, cache put,
//            manifest save) for the same files.
// unchanged: syncAll over files that are fully replicated and unchanged
//            (their state prepared directly, see below); baseline: a bare
//            walk with a stat of every file. Counts the exchanges and chunk
//            reads it caused (both must be 0).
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
#include "client/replication_state.h"
#include "client/sync_walk.h"
#include "util/atomic_file.h"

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
  std::atomic<int64_t> stored{0}, stats{0}, topups{0}, providerLines{0}, synced{0};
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
    if (line.starts_with("client: synced ")) ++c.synced;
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
  const int nInitial = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int nUnchanged = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int64_t bigMiB = argc > 3 ? std::atoll(argv[3]) : 1024;
  const size_t smallBytes = 4096;
  const char* base = std::getenv("LODESTASH_BENCH_DIR");
  fs::path root = fs::path(base ? base : "/dev/shm") / ("sync-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);

  counters cnt;
  NetOptions o;
  o.peers = 2;
  o.providerLog = util::Log([&cnt](std::string_view) { ++cnt.providerLines; });
  auto net = LoopbackNet::Start(root / "net", std::move(o));
  if (!net) {
    std::fprintf(stderr, "start net: %s\n", net.error().Message().c_str());
    return 1;
  }
  auto [ctx, cancel] = util::WithCancel(util::Context::Background());

  // ---- initial sync of small files over the network ----
  const fs::path syncDir = root / "sync";
  fs::create_directories(syncDir / "small");
  std::vector<fs::path> small;
  for (int i = 0; i < nInitial; ++i) {
    small.push_back(syncDir / "small" / ("f" + std::to_string(i) + ".bin"));
    writeFile(small.back(), Pattern(smallBytes, static_cast<uint32_t>(i)));
  }
  auto client = (*net)->NewClient(2, {}, clientLog(cnt), true, nullptr, syncDir);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().Message().c_str());
    return 1;
  }
  Client& c = **client;
  if (nInitial > 0) {
    double base1 = localBaseline(small, root / "baseline", true);
    auto t0 = Clock::now();
    if (auto st = c.upkeep().syncAll(ctx); !st) {
      std::fprintf(stderr, "syncAll: %s\n", st.error().Message().c_str());
    }
    double s1 = secs(Clock::now() - t0);
    auto statuses = c.Statuses();
    int full = 0;
    for (const auto& s : *statuses) full += s.FullyReplicated;
    std::printf(
        "initial:   %d files of %zu B in %.2f s: %.1f files/s, %.2f MB/s (%d fully replicated)\n",
        nInitial, smallBytes, s1, nInitial / s1, nInitial * double(smallBytes) / 1e6 / s1, full);
    std::printf("           baseline (local work only) %.2f s: %.1f files/s; ratio %.1fx slower\n",
                base1, nInitial / base1, s1 / base1);
  }

  // ---- syncAll over unchanged, fully replicated files ----
  // The box's state is written directly (manifests matching the files, every
  // chunk in the cache and listed on the official node and both peers), as
  // an initial sync leaves it: placing 10,000 files through the in-process
  // center and providers takes far longer than the walk measured here.
  if (nUnchanged > 0) {
    const fs::path dir = root / "unchanged";
    const fs::path box = root / "box2";
    fs::create_directories(dir);
    auto cache = storage::BlockStore::Open(box / "cache", -1);
    manifestStore store(box / "manifests", (*net)->masterKey, {});
    ReplicationTable table;
    for (int i = 0; i < nUnchanged; ++i) {
      const std::string rel = "u/f" + std::to_string(i) + ".bin";
      fs::create_directories((dir / rel).parent_path());
      Bytes data = Pattern(smallBytes, static_cast<uint32_t>(i + 1000000));
      writeFile(dir / rel, data);
      struct stat st {};
      ::stat((dir / rel).c_str(), &st);
      auto blob = crypto::Encrypt((*net)->masterKey, data);
      std::string hash = crypto::ContentHash(*blob);
      (void)(*cache)->Put(hash, *blob);
      (void)store.Save(FileManifest{rel, st.st_size, st.st_mtim.tv_sec, {hash}});
      table[hash] = {{(*net)->official.ID(), "official"},
                     {(*net)->peers[0].ID(), "p2p"},
                     {(*net)->peers[1].ID(), "p2p"}};
    }
    (void)util::WriteFileAtomic(box / "replication.json", EncodeReplication(table));
    ClientDeps deps;
    deps.host = (*net)->clientHost.get();
    deps.signKey = (*net)->clientSignKey;
    deps.masterKey = (*net)->masterKey;
    deps.syncFolder = dir;
    deps.replicas = 2;
    deps.localCache = std::shared_ptr<storage::BlockStore>(std::move(*cache));
    deps.manifestDir = box / "manifests";
    deps.center = (*net)->centerClient;
    deps.cacheRetentionDays = 7;
    deps.log = clientLog(cnt);
    auto u = Client::New(std::move(deps));

    int64_t bare = 0;
    auto tb = Clock::now();
    (void)walkTree(dir, [&](const walkEntry& e) {
      struct stat st {};
      if (::stat(e.abs.c_str(), &st) == 0) bare += !e.isDir;
      return util::Ok();
    });
    double sBase = secs(Clock::now() - tb);
    const int64_t stored0 = cnt.stored, stats0 = cnt.stats, topups0 = cnt.topups,
                  prov0 = cnt.providerLines, synced0 = cnt.synced;
    const char* rep = std::getenv("SYNC_BENCH_UNCHANGED_RUNS");
    const int runsWanted = std::max(3, rep ? std::atoi(rep) : 5);
    std::vector<double> runs;
    for (int i = 0; i < runsWanted; ++i) {
      auto t = Clock::now();
      (void)u->upkeep().syncAll(ctx);
      runs.push_back(secs(Clock::now() - t));
    }
    std::sort(runs.begin(), runs.end());
    // The parts of an unchanged file's time: the top-up check of its chunks,
    // and (for comparison) what reading its manifest file would cost.
    std::vector<FileManifest> mans;
    auto tl = Clock::now();
    for (int i = 0; i < nUnchanged; ++i) {
      if (auto m = u->manifests().Load("u/f" + std::to_string(i) + ".bin"))
        mans.push_back(std::move(*m));
    }
    double sLoad = secs(Clock::now() - tl);
    auto tr = Clock::now();
    for (const auto& m : mans) u->upkeep().ensureManifestReplicated(ctx, m);
    double sTop = secs(Clock::now() - tr);
    std::printf(
        "unchanged: syncAll over %d files: median %.3f s (min %.3f, max %.3f, %zu runs); "
        "uploads %lld, stores %lld, candidate queries %lld, top-ups with chunk reads %lld, "
        "provider exchanges %lld\n",
        nUnchanged, runs[runs.size() / 2], runs.front(), runs.back(), runs.size(),
        static_cast<long long>(cnt.synced - synced0), static_cast<long long>(cnt.stored - stored0),
        static_cast<long long>(cnt.stats - stats0), static_cast<long long>(cnt.topups - topups0),
        static_cast<long long>(cnt.providerLines - prov0));
    std::printf(
        "           top-up checks alone %.3f s; reading one manifest per file instead of the "
        "listing would add %.3f s\n",
        sTop, sLoad);
    std::printf("           baseline (walk + stat only, %lld files) %.3f s; ratio %.1fx\n",
                static_cast<long long>(bare), sBase, runs[runs.size() / 2] / sBase);
  }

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
    auto st = c.upkeep().syncFile(ctx, big, "big.bin");
    double sg = secs(Clock::now() - tg);
    const int64_t peak = sampler.Stop();
    if (!st) std::fprintf(stderr, "syncFile big: %s\n", st.error().Message().c_str());
    auto man = c.manifests().Load("big.bin");
    bool full = man && c.statusBoard().fileStatus(*man).FullyReplicated;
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
