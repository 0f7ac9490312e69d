// Storage without a lease, measured: four throw-away identities store as many
// fresh 1 MiB blocks as a provider takes, with no reservation and no lease,
// then an honest requester reserves, opens a lease and stores; a grace later
// an eviction pass runs. One line for the provider as it was (no bound: the
// a box without a signing key, which arms no bound) and one as it is now
// (its default allowance, the grace shortened to kGrace for the run).
// Each line: what the attackers got stored and how many stores were refused,
// the honest stores served, and the free bytes held by the attackers after
// the grace.
//
// The center is a stand-in that lists a pending lease for every block the
// honest requester opened one for, as the real one does once it is opened.
//
//   unleased_abuse_bench [capacity MiB] [blocks each identity tries]
//   (defaults: 128, 64; TMPDIR=/dev/shm keeps the disk out of it)
//
// bench-deps: lodestash_provider lodestash_protocol lodestash_p2p lodestash_crypto
// bench-deps: lodestash_storage
// bench-main: own
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "local_host.h"
#include "crypto/cryptostore.h"
#include "crypto/ed25519.h"
#include "p2p/core/keys.h"
#include "p2p/host/host.h"
#include "protocol/framing.h"
#include "provider/provider.h"

using namespace lodestash;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 1 << 20;
constexpr int kIdentities = 4;
constexpr int kHonestBlocks = 16;
// The grace for the run: longer than the attack, which a grace that ends
// during it would let run on as its first blocks are evicted.
constexpr auto kGrace = 20s;
// An attacker gives up after this many refusals in a row.
constexpr int kGiveUpAfter = 3;

using bench::localHost;

// The center's lease list: a pending lease for every block opened here.
class Leases : public provider::LeaseLister {
 public:
  util::Result<std::vector<centerapi::LeaseStatus>> LeasesForProvider(
      const util::Context&) override {
    std::lock_guard lock(mu_);
    std::vector<centerapi::LeaseStatus> out;
    for (const auto& h : open_) out.push_back({"L-" + h.substr(0, 8), h, "req", "pending", 10, ""});
    return out;
  }
  void Open(const std::string& hash) {
    std::lock_guard lock(mu_);
    open_.insert(hash);
  }

 private:
  std::mutex mu_;
  std::set<std::string> open_;
};

// One exchange; the error text of the answer, or of the exchange.
template <class Resp, class Req>
std::string ask(p2p::Host& from, const p2p::PeerId& to, const char* id, const Req& req) {
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 60s);
  auto s = from.NewStream(ctx, to, id);
  if (!s) return s.error().Message();
  if (auto st = protocol::WriteRequest(ctx, **s, req); !st) return st.error().Message();
  Resp resp;
  if (auto st = protocol::ReadResponse(ctx, **s, &resp); !st) return st.error().Message();
  cancel();
  return resp.OK ? "" : (resp.Error.empty() ? "refused" : resp.Error);
}

struct Figures {
  int stored = 0, refused = 0, honestServed = 0;
  double attackSeconds = 0, honestSeconds = 0;
  int64_t freeHeldAfterGrace = 0;
};

Figures run(const fs::path& dir, int64_t capacity, int tries, bool bounded) {
  fs::create_directories(dir);
  auto prov = localHost(1);
  auto opened = storage::BlockStore::Open(dir / "provided", capacity);
  if (!opened) std::exit(1);
  auto store = std::shared_ptr<storage::BlockStore>(std::move(*opened));
  auto leases = std::make_shared<Leases>();
  // As it was: no signing key arms no bound, exactly the old provider.
  provider::UnleasedLimits limits = provider::kUnleasedLimits;
  limits.grace = kGrace;
  auto signKey = crypto::NewSigningKey();
  provider::ProviderDeps deps;
  deps.host = prov.get();
  deps.store = store;
  deps.ownersPath = dir / "provided.owners.json";
  deps.rootIndexPath = dir / "rootindex_store.json";
  deps.center = leases;
  deps.signPubKey = bounded ? crypto::PublicKeyOf(*signKey) : Bytes{};
  deps.economyInterval = 1h;
  deps.unleasedLimits = limits;
  auto p = provider::Provider::New(std::move(deps));
  auto rnd = crypto::RandomBytes(kBlock);
  int tag = 0;
  auto fresh = [&] {
    Bytes b = *rnd;
    std::memcpy(b.data(), &++tag, sizeof tag);
    return b;
  };
  auto connect = [&](p2p::Host& h) {
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 30s);
    (void)h.Connect(ctx, p2p::AddrInfo{prov->ID(), prov->Addrs()});
    cancel();
  };

  Figures f;
  std::vector<std::unique_ptr<p2p::Host>> thieves;
  std::vector<Bytes> data;
  std::vector<std::string> hashes;
  for (int i = 0; i < kIdentities; ++i) {
    thieves.push_back(localHost(static_cast<uint8_t>(10 + i)));
    connect(*thieves.back());
  }
  std::mutex mu;
  std::set<std::string> freeBlocks;
  auto t0 = Clock::now(), lastFree = t0;
  std::vector<std::thread> ts;
  for (int i = 0; i < kIdentities; ++i) {
    std::vector<Bytes> mine;
    for (int j = 0; j < tries; ++j) mine.push_back(fresh());
    ts.emplace_back([&, i, mine = std::move(mine)] {
      int inARow = 0;
      for (const auto& b : mine) {
        std::string h = crypto::ContentHash(b);
        auto err = ask<protocol::StoreResponse>(*thieves[i], prov->ID(), protocol::kProtocolStore,
                                                protocol::StoreRequest{h, b});
        std::lock_guard lock(mu);
        if (err.empty()) {
          ++f.stored, inARow = 0;
          lastFree = Clock::now();
          freeBlocks.insert(h);
        } else if (++f.refused, ++inARow == kGiveUpAfter) {
          break;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  f.attackSeconds = std::chrono::duration<double>(Clock::now() - t0).count();

  auto honest = localHost(30);
  connect(*honest);
  auto h0 = Clock::now();
  for (int k = 0; k < kHonestBlocks; ++k) {
    Bytes b = fresh();
    std::string h = crypto::ContentHash(b);
    auto err = ask<protocol::ReserveResponse>(*honest, prov->ID(), protocol::kProtocolReserve,
                                              protocol::ReserveRequest{h, int64_t(b.size())});
    if (!err.empty()) continue;  // a client goes on to the next provider
    leases->Open(h);
    err = ask<protocol::StoreResponse>(*honest, prov->ID(), protocol::kProtocolStore,
                                       protocol::StoreRequest{h, b});
    if (err.empty()) ++f.honestServed;
  }
  f.honestSeconds = std::chrono::duration<double>(Clock::now() - h0).count();

  // The grace of the last free block, then the pass.
  std::this_thread::sleep_until(lastFree + kGrace + 100ms);
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 60s);
  p->EvictionPass(ctx);
  cancel();
  for (const auto& h : freeBlocks) {
    if (store->Has(h)) f.freeHeldAfterGrace += kBlock;
  }
  p.reset();
  for (auto& t : thieves) t->Close();
  honest->Close();
  prov->Close();
  fs::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t capacityMiB = argc > 1 ? std::atoll(argv[1]) : 128;
  int tries = argc > 2 ? std::atoi(argv[2]) : 64;
  auto dir = fs::temp_directory_path() / ("unleased-bench-" + std::to_string(::getpid()));
  std::printf(
      "unleased storage: %d identities x %d fresh 1 MiB stores each, no lease; provider capacity "
      "%lld MiB; then %d honest reserve+lease+store\n",
      kIdentities, tries, static_cast<long long>(capacityMiB), kHonestBlocks);
  for (bool bounded : {false, true}) {
    auto f = run(dir / (bounded ? "after" : "before"), capacityMiB << 20, tries, bounded);
    std::printf(
        "%-7s stored free %4d MiB in %5.1f s (%3d stores refused) | honest served %2d/%d in %4.1f "
        "s | free MiB still held after the grace: %lld\n",
        bounded ? "after" : "before", f.stored, f.attackSeconds, f.refused, f.honestServed,
        kHonestBlocks, f.honestSeconds, static_cast<long long>(f.freeHeldAfterGrace >> 20));
  }
  return 0;
}
