// Auditor pass figures: one pass over N active leases (default 10,000) spread
// over P healthy providers (default 20) on loopback, each a real host with
// the DHT and the provider service, and a real ledger on disk. Prints the
// seconds per pass, DHT lookups and streams per lease, and where the time
// went. The baseline, measured in the same run, is the same pass with every
// holder lookup collecting all providers the search returns (up to 20)
// instead of ending once the wanted holder arrived.
//
// usage: auditor_bench [leases] [providers]
// bench-deps: lodestash_center_net lodestash_provider lodestash_storage lodestash_util
// bench-main: own
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "../tests/auditor/auditor_nodes.h"
#include "center/auditor.h"
#include "center/net/host_network.h"
#include "util/testing/temp_dir.h"

using namespace lodestash;
using namespace lodestash::center;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counts and times the auditor's network calls. With collectAll, holder
// lookups run to the end of the search (the baseline).
class CountingNetwork : public AuditorNetwork {
 public:
  // Keeps only a reference, so the wrapped network must outlive this object.
  explicit CountingNetwork(AuditorNetwork& inner) : inner_(inner) {}
  // A plain bool, so it may change only between passes, when no lookup is running.
  bool collectAll = false;
  // Atomic, so calls from several threads still add up. Their times are summed too, and can then
  // exceed the wall time of the pass.
  struct Op {
    std::atomic<int64_t> calls{0}, ns{0}, failed{0};
  } lookups, connects, stats, retrieves, stores, roles;

  // Runs f, books its time and count under op and hands the result on unchanged. Failed calls
  // count in calls and ns as well as in failed. The result must have ok().
  template <class F>
  auto timed(Op& op, F f) {
    auto t = Clock::now();
    auto r = f();
    op.ns += (Clock::now() - t).count();
    op.calls++;
    if (!r.ok()) op.failed++;
    return r;
  }

  bool HasDHT() const override { return inner_.HasDHT(); }
  bool HasPeers() const override { return inner_.HasPeers(); }
  util::Result<std::vector<p2p::AddrInfo>> FindHashProviders(
      const util::Context& ctx, std::string_view hash, size_t count,
      const std::function<bool(const p2p::AddrInfo&)>& enough) override {
    return timed(lookups, [&] {
      // An empty function in place of enough takes away the early stop, so the search goes on
      // until it has count providers or runs out.
      return inner_.FindHashProviders(
          ctx, hash, count, collectAll ? std::function<bool(const p2p::AddrInfo&)>{} : enough);
    });
  }
  // Returns a plain list with no status, so it can't go through timed, and failed stays 0 for
  // roles.
  std::vector<p2p::AddrInfo> FindRoleProviders(const util::Context& ctx, size_t count) override {
    auto t = Clock::now();
    auto r = inner_.FindRoleProviders(ctx, count);
    roles.calls++;
    roles.ns += (Clock::now() - t).count();
    return r;
  }
  util::Status Connect(const util::Context& ctx, const p2p::AddrInfo& peer) override {
    return timed(connects, [&] { return inner_.Connect(ctx, peer); });
  }
  util::Result<protocol::StatResponse> Stat(const util::Context& ctx,
                                            const p2p::PeerId& peer) override {
    return timed(stats, [&] { return inner_.Stat(ctx, peer); });
  }
  util::Result<protocol::RetrieveResponse> Retrieve(const util::Context& ctx,
                                                    const p2p::PeerId& peer,
                                                    std::string_view hash) override {
    return timed(retrieves, [&] { return inner_.Retrieve(ctx, peer, hash); });
  }
  util::Result<protocol::StoreResponse> Store(const util::Context& ctx, const p2p::PeerId& peer,
                                              std::string_view hash, ByteView data) override {
    return timed(stores, [&] { return inner_.Store(ctx, peer, hash, data); });
  }

  // Must not run during a pass, or calls in flight would land in the new figures. It goes over
  // pointers because atomics can't be copied.
  void Reset() {
    for (Op* o : {&lookups, &connects, &stats, &retrieves, &stores, &roles}) {
      o->calls = 0;
      o->ns = 0;
      o->failed = 0;
    }
  }

 private:
  AuditorNetwork& inner_;
};

// The figures of one pass as plain numbers, so they stay as they are when the counters are reset
// for the next one. Streams are stat, retrieve and store calls taken together.
struct PassFigures {
  double seconds = 0;
  double lookupSeconds = 0, connectSeconds = 0, streamSeconds = 0;
  int64_t lookups = 0, connects = 0, streams = 0, failedStreams = 0;
};

PassFigures RunPass(Auditor& a, CountingNetwork& net) {
  net.Reset();
  auto t = Clock::now();
  // One walk over the leases in this thread; the counters are read after it returns.
  a.walk(util::Context::Background());
  PassFigures f;
  f.seconds = Seconds(Clock::now() - t);
  f.lookups = net.lookups.calls;
  f.connects = net.connects.calls;
  f.streams = net.stats.calls + net.retrieves.calls + net.stores.calls;
  f.failedStreams = net.stats.failed + net.retrieves.failed + net.stores.failed;
  f.lookupSeconds = static_cast<double>(net.lookups.ns) / 1e9;
  f.connectSeconds = static_cast<double>(net.connects.ns) / 1e9;
  f.streamSeconds = static_cast<double>(net.stats.ns + net.retrieves.ns + net.stores.ns) / 1e9;
  return f;
}

// Divides by the number of leases, so 45 s over 10,000 leases prints as 4.5 ms/lease. The rest is
// what the three timed groups leave of the pass; role lookups are counted by the network but not
// listed, so their time falls in there.
void Print(const char* name, const PassFigures& f, size_t leases) {
  double n = static_cast<double>(leases);
  std::printf(
      "%-28s %8.2f s/pass  %6.3f ms/lease  lookups/lease %.2f  streams/lease %.2f  "
      "(failed %lld)  time in lookups %.1f s, connects %.1f s, streams %.1f s, rest %.1f s\n",
      name, f.seconds, f.seconds * 1e3 / n, static_cast<double>(f.lookups) / n,
      static_cast<double>(f.streams) / n, static_cast<long long>(f.failedStreams), f.lookupSeconds,
      f.connectSeconds, f.streamSeconds,
      f.seconds - f.lookupSeconds - f.connectSeconds - f.streamSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t leases = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  // Must be at least 1 when there are leases, since chunks and leases are dealt out by i %
  // providers.
  const size_t providers = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  // Declared before the nodes and the ledger, which keep their files in it, so it is destroyed
  // after them.
  util::testing::TempDir dir("/tmp", "auditor-bench-");
  auto life = util::Context::Background();

  // The network: the center's host as the hub, providers joined to it.
  auto t = Clock::now();
  center::testing::Peer center;
  if (!center.Start(1000, life)) return std::fprintf(stderr, "center host failed\n"), 1;
  std::vector<std::unique_ptr<center::testing::ProviderNode>> nodes;
  for (size_t i = 0; i < providers; ++i) {
    auto n = std::make_unique<center::testing::ProviderNode>();
    // Numbers start at 1; below 1000 providers none meets the center's own 1000.
    if (!n->Start(static_cast<uint32_t>(i + 1), dir.path() / std::to_string(i), -1, life) ||
        !n->Join(center)) {
      return std::fprintf(stderr, "provider %zu failed\n", i), 1;
    }
    nodes.push_back(std::move(n));
  }
  // Done once everyone has joined: the first nodes came up before the later ones existed and
  // couldn't know them yet.
  for (auto& n : nodes) n->dht->RefreshNow(life);

  // The chunks: small blocks (a full check moves one; the rest only stat),
  // stored and announced by their providers, one thread per provider.
  std::vector<center::testing::Chunk> chunks;
  for (size_t i = 0; i < leases; ++i)
    chunks.push_back(center::testing::MakeChunk(static_cast<uint32_t>(i), 256));
  std::atomic<size_t> announceFailures{0};
  {
    std::vector<std::thread> announcers;
    for (size_t p = 0; p < providers; ++p) {
      announcers.emplace_back([&, p] {
        // Thread p takes every providers-th chunk from p on: with 20 providers, thread 3 takes 3,
        // 23, 43 and so on. The slices don't overlap, and the leases below must use the same
        // split.
        for (size_t i = p; i < leases; i += providers) {
          // A failure doesn't stop the setup. The lease is written all the same, so the setup
          // line's count helps to explain failures in the passes.
          if (!nodes[p]->Hold(chunks[i])) announceFailures++;
        }
      });
    }
    for (auto& th : announcers) th.join();
  }
  std::printf("setup: %zu providers, %zu chunks stored and announced in %.1f s (%zu failures)\n",
              providers, leases, Seconds(Clock::now() - t), announceFailures.load());
  std::fflush(stdout);

  // The ledger: every lease active and paid up to now.
  LedgerSettings s;
  s.defaultGraceTime = 72;
  s.bootstrapGrant = int64_t{1} << 40;
  s.unitDuration = 1h;
  s.rebalanceReserveTime = 1;
  s.firstPeriodTime = 1;
  s.rate = 1;
  auto ledger = OpenLedger(dir.path().string(), s);
  if (!ledger) return std::fprintf(stderr, "ledger: %s\n", ledger.error().Message().c_str()), 1;
  const std::string requester(64, 'a');
  (void)(*ledger)->RegisterAccount(requester);
  // Taken once, so the leases share the same opening and settlement time.
  const Time now = std::chrono::system_clock::now();
  // The leases go in through a single update. The first error leaves the lambda and comes out in
  // st.
  auto st = (*ledger)->Update([&](WriteTxn& tx) -> Status {
    for (size_t i = 0; i < leases; ++i) {
      LS_TRY(uint64_t seq, tx.NextSequence(Bucket::kLeases));
      // The provider that stored chunk i above, so the auditor looks for the block where it was
      // put.
      const auto& n = *nodes[i % providers];
      Lease l;
      l.id = "L" + std::to_string(seq);
      l.requester_pubkey = requester;
      l.provider_pubkey = n.Pub();
      l.provider_peer_id = n.ID();
      l.hash = chunks[i].hash;
      l.blocks = 1;
      l.deposit_remaining = 72;
      l.last_settled_at = now;
      l.grace_time = 72;
      l.status = std::string(kLeaseActive);
      l.opened_at = now;
      LS_TRY_STATUS(WriteLease(tx, l));
    }
    return util::Ok();
  });
  if (!st) return std::fprintf(stderr, "leases: %s\n", st.error().Message().c_str()), 1;

  HostAuditorNetwork hostNet(*center.host, center.dht.get());
  CountingNetwork net(hostNet);
  std::atomic<int64_t> problems{0};
  // Counts each log line as a problem and shows it, over both passes together. The counter is
  // atomic because a line may come from another thread.
  util::Log log([&](std::string_view line) {
    problems++;
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  });
  Auditor auditor(net, **ledger, {}, AuditorConfig{1h, 1h, 5, 10min}, log);

  // Both passes use the same auditor, ledger and connections, so only collectAll is changed
  // between them. The second starts from whatever state the first has left.
  PassFigures fast = RunPass(auditor, net);
  net.collectAll = true;
  PassFigures base = RunPass(auditor, net);
  std::printf("one pass over %zu active leases on %zu providers (goal: at most 90 s)\n", leases,
              providers);
  Print("holder lookup ends at match", fast, leases);
  Print("baseline: lookups collect all", base, leases);
  // Above 1 the early end pays off: 90 s against 45 s prints 2.00x.
  std::printf("ratio baseline/this: %.2fx   log lines (failures): %lld\n",
              base.seconds / fast.seconds, static_cast<long long>(problems.load()));

  // The providers joined through the center, so they stop first and the hub last.
  for (auto& n : nodes) n->Stop();
  center.Stop();
  return 0;
}
