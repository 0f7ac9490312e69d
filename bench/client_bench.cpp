// The storage client end to end on loopback: a real center (ledger on disk,
// then on tmpfs), one official and two peer providers (stores on tmpfs), and
// the box's client (local cache and state files on disk).
//
//   client_bench [sizes in MiB, default 256,1024] [manifests, default 10000]
//
// upload:   a generated stream through UploadFile until it returns, i.e. every
//           chunk placed on 3 providers under 3 confirmed leases; plaintext
//           MB/s (1 MB = 10^6 bytes) and the growth of the process's peak RSS
//           (providers and center included: they run in this process).
//           Baseline in the same run: one chunk at a time (window 1).
// fetch:    FetchToWriter after ClearLocalCache, against the raw stream
//           throughput of the same hosts (one stream per MiB, no JSON, no
//           disk) and against reading without read-ahead.
// statuses: Statuses() over N manifests of one chunk each: the first call
//           (every manifest read and decrypted) and the mean of later calls.
// bench-deps: lodestash_client lodestash_provider lodestash_center lodestash_http
// bench-main: own
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "served_net.h"
#include "crypto/cryptostore.h"
#include "p2p/core/stream.h"

using namespace lodestash;
using namespace lodestash::client;
using namespace lodestash::client::testing;
using namespace std::chrono_literals;
using namespace lodestash::bench;

namespace {

constexpr const char* kRawProtocol = "/lodestash-bench/raw-fetch";

// CPU seconds used by the calling thread: on a machine shared with other
// work, wall time measures the queue for the cores as much as the code.
double threadCPU() {
  struct timespec ts {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// With CLIENT_BENCH_TRACE set, the client's log lines are timed: each
// line that names a chunk closes the interval since the previous line of the
// same chunk, and the intervals are summed by the kind of line that ended
// them (hashes, peer IDs, leases and numbers blanked out). Printed after the
// upload: where a chunk's time goes.
class stepTrace {
 public:
  util::Log Log() {
    return util::Log([this](std::string_view line) { add(line); });
  }
  void Print() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<double, std::string>> rows;
    double total = 0;
    for (auto& [k, v] : sums_) {
      rows.emplace_back(v.first, k);
      total += v.first;
    }
    std::sort(rows.rbegin(), rows.rend());
    std::printf("  trace: summed per-chunk intervals, %.1f s in all\n", total);
    for (size_t i = 0; i < rows.size() && i < 14; ++i) {
      std::printf("  %6.1f%% %8.1f ms/chunk-step x%-6ld %s\n", 100 * rows[i].first / total,
                  1e3 * rows[i].first / static_cast<double>(sums_[rows[i].second].second),
                  sums_[rows[i].second].second, rows[i].second.c_str());
    }
  }

 private:
  static std::string blank(std::string_view line) {
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
      bool word = std::isalnum(static_cast<unsigned char>(line[i])) != 0;
      size_t j = i;
      while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) != 0) == word)
        ++j;
      std::string_view tok = line.substr(i, j - i);
      bool digits = word && std::any_of(tok.begin(), tok.end(), ::isdigit);
      out += digits ? std::string_view("#") : tok;
      i = j;
    }
    return out;
  }
  void add(std::string_view line) {
    auto h = line.find("hash=");
    if (h == std::string_view::npos) return;
    std::string hash(line.substr(h + 5, 64));
    auto now = Clock::now();
    std::string kind = blank(line).substr(0, 100);
    std::lock_guard lock(mu_);
    auto it = last_.find(hash);
    if (it != last_.end()) {
      auto& s = sums_[kind];
      s.first += secs(now - it->second);
      ++s.second;
    }
    last_[hash] = now;
  }
  std::mutex mu_;
  std::map<std::string, Clock::time_point> last_;
  std::map<std::string, std::pair<double, long>> sums_;
};

// ---- the network: providers and center in a child process ----
//
// The providers and the center run in a child process of their own (this
// program started with "serve"), so the figures of this process (peak RSS,
// CPU) are the client's alone. The official provider also answers a raw
// protocol: 1 MiB per stream, the ceiling a fetch can reach.

void addRawFetch(LoopbackNet& net) {
  static const Bytes payload(kMiB, 0x42);
  net.official.host->SetStreamHandler(kRawProtocol, [](const util::Context& ctx, p2p::StreamPtr s) {
    uint8_t b[1];
    (void)s->Read(ctx, b);
    (void)s->Write(ctx, payload);
    (void)s->CloseWrite();
    s->Close();
  });
}

// The box whose client is measured: its host, local cache (on disk) and
// data folder, its center account.
struct bench_box {
  std::unique_ptr<p2p::Host> host;
  std::shared_ptr<storage::BlockStore> cache;
  std::shared_ptr<centerapi::Client> center;
  std::filesystem::path dir;
  const ServedNet* net = nullptr;

  std::unique_ptr<Client> newClient(Tuning t, util::Log log) {
    ClientDeps deps;
    deps.host = host.get();
    deps.signKey = crypto::SigningKeyFromSeed(Bytes(32, 71));
    deps.masterKey = Bytes(32, 7);
    deps.replicas = 2;
    deps.localCache = cache;
    deps.manifestDir = dir / "manifests";
    deps.center = center;
    deps.cacheRetentionDays = 7;
    deps.log = std::move(log);
    deps.tuning = t;
    auto c = Client::New(std::move(deps));
    Deadline d(30s);
    (void)must(center->Register(d), "register");
    for (size_t i = 1; i < net->peers.size(); ++i) must(host->Connect(d, net->peers[i]), "connect");
    c->candidates().refreshOfficialRoster(d);
    if (c->candidates().roster().count() == 0) must(util::Error::New("empty roster"), "roster");
    return c;
  }
};

// The raw stream throughput between the box's host and the official
// provider's host: one stream per MiB, the answering side writes 1 MiB.
double rawFetchMBps(bench_box& box, size_t mib) {
  auto start = Clock::now();
  for (size_t i = 0; i < mib; ++i) {
    Deadline d(60s);
    auto s = must(box.host->NewStream(d, box.net->peers[0].id, kRawProtocol), "raw stream");
    must(s->Write(d, Bytes{1}), "raw request");
    must(s->CloseWrite(), "raw close");
    auto got = must(p2p::ReadToEnd(d, *s, 2 * kMiB), "raw read");
    if (got.size() != kMiB) std::exit(1);
    s->Close();
  }
  return mbps(mib * kMiB, Clock::now() - start);
}

struct UploadFigure {
  double mbps = 0;
  double seconds = 0;
  long rssGrowthKB = 0;
  double cpuMsPerMiB = 0;  // this process (the client) only
};

UploadFigure uploadOnce(bench_box& box, size_t mib, size_t window, const std::string& name) {
  Tuning t;
  t.uploadWindow = window;
  std::unique_ptr<stepTrace> trace;
  if (std::getenv("CLIENT_BENCH_TRACE")) trace = std::make_unique<stepTrace>();
  auto c = box.newClient(t, trace ? trace->Log() : util::Log{});
  GeneratedSource src(mib * kMiB, mib * 7919 + window);
  resetPeak();
  long before = procStatusKB("VmRSS");
  Deadline d(3600s);
  auto start = Clock::now();
  double cpu0 = rusageCPU(RUSAGE_SELF);
  auto st = must(c->UploadFile(d, name, src, static_cast<int64_t>(mib * kMiB)), "upload");
  auto took = Clock::now() - start;
  double cpu = rusageCPU(RUSAGE_SELF) - cpu0;
  if (trace) trace->Print();
  if (!st.FullyReplicated) {
    std::fprintf(stderr, "upload %s not fully replicated\n", name.c_str());
    std::exit(1);
  }
  return {mbps(mib * kMiB, took), secs(took), procStatusKB("VmHWM") - before,
          1e3 * cpu / static_cast<double>(mib)};
}

double fetchOnce(bench_box& box, const std::string& name, size_t readAhead, size_t mib) {
  Tuning t;
  t.readAhead = readAhead;
  auto c = box.newClient(t, {});
  must(c->ClearLocalCache().ok() ? util::Ok() : util::Error::New("clear"), "clear cache");
  DiscardSink sink;
  Deadline d(3600s);
  auto start = Clock::now();
  must(c->FetchToWriter(d, name, sink), "fetch");
  auto took = Clock::now() - start;
  if (sink.bytes != mib * kMiB) std::exit(1);
  return mbps(sink.bytes, took);
}

void statusesFigure(size_t manifests) {
  char tmpl[] = "/dev/shm/client-bench-status-XXXXXX";
  std::filesystem::path root = ::mkdtemp(tmpl);
  auto host = must(LoopbackHost(60), "host");
  auto cache = must(storage::BlockStore::Open(root / "cache", -1), "cache");
  std::shared_ptr<storage::BlockStore> cacheShared = std::move(cache);
  ClientDeps deps;
  deps.host = host.get();
  deps.masterKey = Bytes(32, 1);
  deps.replicas = 2;
  deps.localCache = cacheShared;
  deps.manifestDir = root / "manifests";
  deps.cacheRetentionDays = 7;
  auto c = Client::New(std::move(deps));
  for (size_t i = 0; i < manifests; ++i) {
    std::string hash = crypto::ContentHash(AsBytes(std::to_string(i)));
    must(c->manifests().Save({"dir/file-" + std::to_string(i), 1000, 1, {hash}}), "save manifest");
  }
  auto start = Clock::now();
  double cpu0 = threadCPU();
  auto first = must(c->Statuses(), "statuses");
  double coldMs = secs(Clock::now() - start) * 1e3;
  double coldCpuMs = (threadCPU() - cpu0) * 1e3;
  const int rounds = 20;
  start = Clock::now();
  cpu0 = threadCPU();
  for (int i = 0; i < rounds; ++i) (void)must(c->Statuses(), "statuses");
  double warmMs = secs(Clock::now() - start) * 1e3 / rounds;
  double warmCpuMs = (threadCPU() - cpu0) * 1e3 / rounds;
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) (void)must(c->manifests().List(), "list");
  double listMs = secs(Clock::now() - start) * 1e3 / rounds;
  std::printf(
      "statuses  %zu manifests: first call %.1f ms wall / %.1f ms CPU (reads and decrypts "
      "all); later calls %.1f ms wall / %.1f ms CPU per call (ratio %.1fx wall); of which "
      "listing the manifests %.1f ms wall\n",
      first.size(), coldMs, coldCpuMs, warmMs, warmCpuMs, coldMs / warmMs, listMs);
  std::fflush(stdout);
  c.reset();
  host->Close();
  std::filesystem::remove_all(root);
}

void runLedgerOn(const char* where, const std::filesystem::path& ledgerBase,
                 const std::vector<size_t>& sizes) {
  char provTmpl[] = "/dev/shm/client-bench-prov-XXXXXX";
  std::filesystem::path provDir = ::mkdtemp(provTmpl);
  std::string ledgerTmpl = (ledgerBase / "client-bench-ledger-XXXXXX").string();
  std::filesystem::path ledgerDir = ::mkdtemp(ledgerTmpl.data());
  // CLIENT_BENCH_BOX_BASE=/dev/shm puts the client's cache and state files on
  // tmpfs too, to tell their disk flushes apart from the rest.
  const char* boxBase = std::getenv("CLIENT_BENCH_BOX_BASE");
  std::string boxTmpl = std::string(boxBase ? boxBase : "/tmp") + "/client-bench-box-XXXXXX";
  std::filesystem::path boxDir = ::mkdtemp(boxTmpl.data());

  const double childCpu0 = rusageCPU(RUSAGE_CHILDREN), selfCpu0 = rusageCPU(RUSAGE_SELF);
  ServedNet net = StartServedNet("client_bench", boxDir / "server", provDir, ledgerDir / "center");
  bench_box box;
  box.host = must(LoopbackHost(70), "host");
  box.dir = boxDir / "box";
  box.cache = must(storage::BlockStore::Open(box.dir / "cache", -1), "cache");
  box.center =
      std::make_shared<centerapi::Client>(net.centerURL, crypto::SigningKeyFromSeed(Bytes(32, 71)));
  box.net = &net;
  std::printf(
      "--- ledger on %s (%s); provider stores on /dev/shm; client cache and state in %s; "
      "providers and center in a child process\n",
      where, ledgerDir.c_str(), boxDir.c_str());

  for (size_t mib : sizes) {
    auto f = uploadOnce(box, mib, 8, "w8-" + std::to_string(mib));
    std::printf(
        "upload    %5zu MiB window 8: %7.1f MB/s (%.1f s), client peak RSS growth %ld MiB, "
        "client CPU %.1f ms/MiB\n",
        mib, f.mbps, f.seconds, f.rssGrowthKB / 1024, f.cpuMsPerMiB);
    std::fflush(stdout);
  }
  size_t base = sizes.front();
  auto b = uploadOnce(box, base, 1, "w1-" + std::to_string(base));
  auto w = uploadOnce(box, base, 8, "w8b-" + std::to_string(base));
  std::printf(
      "upload    %5zu MiB window 1 (baseline): %7.1f MB/s, RSS growth %ld MiB; window 8 "
      "again: %7.1f MB/s, RSS growth %ld MiB (ratio %.2fx)\n",
      base, b.mbps, b.rssGrowthKB / 1024, w.mbps, w.rssGrowthKB / 1024, w.mbps / b.mbps);
  std::fflush(stdout);

  double raw = rawFetchMBps(box, base);
  double ahead = fetchOnce(box, "w8-" + std::to_string(base), 4, base);
  double seq = fetchOnce(box, "w8-" + std::to_string(base), 0, base);
  std::printf(
      "fetch     %5zu MiB after ClearLocalCache: read-ahead 4 %7.1f MB/s, none %7.1f MB/s "
      "(%.2fx); raw host streams %7.1f MB/s (fetch at %.0f%% of raw)\n",
      base, ahead, seq, ahead / seq, raw, 100 * ahead / raw);
  std::fflush(stdout);

  box.host->Close();
  StopServedNet(net);
  std::printf("(providers and center used %.1f s of CPU in all; this process %.1f s)\n",
              rusageCPU(RUSAGE_CHILDREN) - childCpu0, rusageCPU(RUSAGE_SELF) - selfCpu0);
  std::filesystem::remove_all(provDir);
  std::filesystem::remove_all(ledgerDir);
  std::filesystem::remove_all(boxDir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "serve") {
    return ServeNetMain(argv[2], argv[3], argv[4], addRawFetch);
  }
  std::vector<size_t> sizes{256, 1024};
  size_t manifests = 10000;
  if (argc > 1) {
    sizes.clear();
    std::stringstream ss(argv[1]);
    std::string part;
    while (std::getline(ss, part, ',')) sizes.push_back(std::stoul(part));
  }
  if (argc > 2) manifests = std::stoul(argv[2]);
  std::printf("client_bench: %ld online cores, load %s", sysconf(_SC_NPROCESSORS_ONLN),
              [] {
                std::ifstream f("/proc/loadavg");
                std::string s;
                std::getline(f, s);
                return (s + "\n");
              }()
                  .c_str());
  if (manifests > 0) statusesFigure(manifests);
  if (sizes.empty() || sizes.front() == 0) return 0;
  if (!std::getenv("CLIENT_BENCH_TMPFS_ONLY")) runLedgerOn("disk", "/tmp", sizes);
  runLedgerOn("tmpfs", "/dev/shm", sizes);
  return 0;
}
