// DHT figures: FindHashProviders latency in a network of 20 hosts on
// loopback (median and p95), and the memory the provider store takes per
// 100,000 records.
// bench-deps: lodestash_p2p lodestash_util
// bench-main: own
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "p2p/discovery/dht_keys.h"
#include "p2p/core/keys.h"
#include "util/hex.h"

using namespace lodestash;
using namespace std::chrono_literals;

namespace {

// SHA-256 of the text as 64 hex characters, the form in which LookupBench passes keys to
// ProvideHash and FindHashProviders.
std::string HashOf(const std::string& text) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return util::HexEncode(ByteView(d, 32));
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// statm counts in pages, and its second field is the resident part; the first is read only to get
// past it.
long RssBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

int LookupBench(size_t n) {
  std::vector<std::unique_ptr<p2p::Host>> hosts;
  std::vector<std::unique_ptr<p2p::DHT>> dhts;
  auto life = util::Context::Background();
  for (size_t i = 0; i < n; ++i) {
    p2p::HostOptions o;
    // Fixed seeds (host i is filled with byte i + 1) give the same identities on every run. The
    // late joiner below uses 200, so n has to stay under 200 for all identities to differ.
    o.identityKey = p2p::Ed25519PrivateFromSeed(Bytes(32, static_cast<uint8_t>(i + 1)));
    o.listenIp = "127.0.0.1";
    auto h = p2p::Host::Create(std::move(o));
    if (!h) return std::fprintf(stderr, "host: %s\n", h.error().Message().c_str()), 1;
    hosts.push_back(std::move(*h));
    // The vector owns hosts through pointers, so a host stays at its address when the vector grows
    // and the reference given here stays good.
    auto d = p2p::StartDHT(life, *hosts.back());
    if (!d) return std::fprintf(stderr, "dht: %s\n", d.error().Message().c_str()), 1;
    dhts.push_back(std::move(*d));
  }
  // One budget of 300 s for all connects, refreshes, announcements and lookups together, not for
  // each call.
  auto [ctx, cancel] = util::WithTimeout(life, 300s);
  for (size_t i = 1; i < n; ++i) {
    (void)hosts[i]->Connect(ctx, p2p::AddrInfo{hosts[0]->ID(), hosts[0]->Addrs()});
  }
  while (dhts[0]->RoutingTable().Size() < n - 1) std::this_thread::sleep_for(20ms);
  // Until now the other hosts have dialled only host 0. Its table holds all n - 1 of them by this
  // point, so a refresh can find the rest through it; an earlier one could miss hosts.
  for (auto& d : dhts) d->RefreshNow(ctx);
  std::vector<std::string> keys;
  // Host i alone announces key i, so every key has exactly one provider.
  for (size_t i = 0; i < n; ++i) {
    keys.push_back(HashOf("bench chunk " + std::to_string(i)));
    if (!p2p::ProvideHash(ctx, *dhts[i], keys[i])) return std::fprintf(stderr, "provide failed\n"), 1;
  }
  for (size_t count : {size_t{1}, size_t{5}}) {
    std::vector<double> ms;
    size_t misses = 0;
    for (size_t j = 0; j < n; ++j) {
      for (size_t i = 0; i < n; ++i) {
        // A host does not look up its own key, which leaves 20 * 19 = 380 lookups for each count.
        if (i == j) continue;
        auto t0 = std::chrono::steady_clock::now();
        auto found = p2p::FindHashProviders(ctx, *dhts[j], keys[i], count);
        // The time is kept before the result is looked at, so misses count in the median and p95
        // too.
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!found || found->empty()) ++misses;
      }
    }
    // With 20 hosts every host is among the k closest and holds each record,
    // so count 1 is answered from the local store; count 5 runs the whole
    // network lookup, since only one provider exists.
    std::printf("FindHashProviders, %zu hosts, count %zu: %zu lookups, median %.2f ms, p95 %.2f ms, "
                "misses %zu (goal: median <= 50 ms, ratio %.2f)\n",
                n, count, ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.95), misses,
                Percentile(ms, 0.5) / 50.0);
  }
  {  // A host that joined after the announcements holds no record itself.
    p2p::HostOptions o;
    o.identityKey = p2p::Ed25519PrivateFromSeed(Bytes(32, 200));
    o.listenIp = "127.0.0.1";
    auto late = p2p::Host::Create(std::move(o));
    auto d = p2p::StartDHT(life, **late);
    (void)(*late)->Connect(ctx, p2p::AddrInfo{hosts[0]->ID(), hosts[0]->Addrs()});
    while ((*d)->RoutingTable().Size() == 0) std::this_thread::sleep_for(20ms);
    (*d)->RefreshNow(ctx);
    std::vector<double> ms;
    size_t misses = 0;
    // Five rounds over 20 keys make 100 samples.
    for (int round = 0; round < 5; ++round) {
      for (const auto& k : keys) {
        auto t0 = std::chrono::steady_clock::now();
        auto found = p2p::FindHashProviders(ctx, **d, k, 1);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!found || found->empty()) ++misses;
      }
    }
    std::printf("FindHashProviders from a late joiner, count 1: %zu lookups, median %.2f ms, "
                "p95 %.2f ms, misses %zu (goal: median <= 50 ms, ratio %.2f)\n",
                ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.95), misses,
                Percentile(ms, 0.5) / 50.0);
    (*d)->Close();
    (*late)->Close();
  }
  cancel();
  // Each DHT runs on a host, so the DHTs close first.
  for (auto& d : dhts) d->Close();
  for (auto& h : hosts) h->Close();
  return 0;
}

void StoreMemoryBench() {
  constexpr size_t kRecords = 100000;
  long before = RssBytes();
  {
    p2p::kad::ProviderStore store;
    auto now = std::chrono::steady_clock::now();
    // 100 providers, each announcing 1,000 distinct chunk keys with two
    // addresses (the shape of a network of storage boxes).
    for (size_t i = 0; i < kRecords; ++i) {
      // Two prefix bytes and 32 hex characters make a key of 34 bytes.
      std::string key = "\x12\x20" + HashOf(std::to_string(i)).substr(0, 32);
      std::string peer = "peer-" + std::to_string(i % 100) + std::string(30, 'x');
      (void)store.Add(key, peer, {std::string(8, 'a'), std::string(8, 'b')}, now);
    }
    // Read while the store is still in scope; after the block its memory could already be back
    // with the system.
    long after = RssBytes();
    std::printf("provider store: %zu records, %.1f MiB resident growth (%.0f bytes per record)\n",
                store.Size(), (after - before) / 1048576.0,
                static_cast<double>(after - before) / kRecords);
  }
}

}  // namespace

int main() {
  // Runs first, while the heap is small: memory freed by the 20 hosts could otherwise be reused by
  // the store and hide its growth.
  StoreMemoryBench();
  return LookupBench(20);
}
