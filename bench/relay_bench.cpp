// Relayed against direct stream throughput, in one process on loopback:
// A sends to B through relay R (circuit relay v2, a limited connection) and
// then over a direct connection, with the same payload, in the same run.
//
//   relay_bench [MiB] [runs]
//
// Two settings: the relay's default limit (128 KiB each way), with a payload
// that fits in it (96 KiB), and a relay whose limit is raised to 1 GiB with
// a payload of MiB (default 64). Each relayed run has a relayed connection
// of its own (the limit is per connection); the connection setup is not
// timed, the stream (open, data, the sink's answer) is. Output: JSON lines, medians of `runs`, and
// the ratio relayed/direct.
//
// bench-deps: lodestash_p2p lodestash_util
// bench-main: own
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <vector>

#include "p2p/core/keys.h"
#include "p2p/host/host.h"
#include "p2p/relay/relay.h"

using namespace lodestash;
using namespace lodestash::p2p;

namespace {

constexpr const char* kSink = "/bench/sink";

Bytes Key(uint8_t seed) { return Ed25519PrivateFromSeed(Bytes(32, seed)); }

[[noreturn]] void Die(const std::string& what, const util::Error& e) {
  std::fprintf(stderr, "relay_bench: %s: %s\n", what.c_str(), e.Message().c_str());
  std::exit(1);
}

std::unique_ptr<Host> MakeHost(uint8_t seed) {
  HostOptions o;
  o.identityKey = Key(seed);
  o.listenIp = "127.0.0.1";
  auto h = Host::Create(std::move(o));
  if (!h) Die("host", h.error());
  return std::move(*h);
}

void ServeSink(const util::Context& ctx, StreamPtr s) {
  Bytes buf(256 * 1024);
  uint64_t n = 0;
  for (;;) {
    auto r = s->Read(ctx, buf);
    if (!r) break;
    n += *r;
  }
  std::string answer = std::to_string(n);
  (void)s->Write(ctx, AsBytes(answer));
  s->Close();
}

// Sends `bytes` on one new stream and waits for the count; MiB/s.
double Send(Host& a, const PeerId& b, uint64_t bytes, bool allowLimited) {
  auto ctx = util::WithTimeout(util::Context::Background(), std::chrono::minutes(5)).first;
  StreamOptions o;
  o.allowLimited = allowLimited;
  o.noDial = true;
  Bytes chunk(std::min<uint64_t>(bytes, 1 << 20), 0x5a);
  auto t0 = util::Clock::now();
  auto s = a.NewStream(ctx, b, kSink, o);
  if (!s) Die("stream", s.error());
  if (allowLimited != (*s)->ConnStat().relayed) {
    std::fprintf(stderr, "relay_bench: the stream took the wrong connection (relayed: %d)\n",
                 int((*s)->ConnStat().relayed));
    for (const auto& c : a.Peers()) {
      std::fprintf(stderr, "  %s %s %s out=%d\n", c.peer.ToString().c_str(), c.remoteAddr.c_str(),
                   ConnKindName(c.kind), int(c.outbound));
    }
    std::exit(1);
  }
  for (uint64_t sent = 0; sent < bytes;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - sent));
    if (auto st = (*s)->Write(ctx, ByteView(chunk.data(), n)); !st) Die("write", st.error());
    sent += n;
  }
  (void)(*s)->CloseWrite();
  auto answer = ReadToEnd(ctx, **s, 64);
  if (!answer) Die("answer", answer.error());
  if (std::string(AsString(*answer)) != std::to_string(bytes)) {
    std::fprintf(stderr, "relay_bench: the sink got %s of %llu bytes\n",
                 std::string(AsString(*answer)).c_str(), static_cast<unsigned long long>(bytes));
    std::exit(1);
  }
  double secs = std::chrono::duration<double>(util::Clock::now() - t0).count();
  return static_cast<double>(bytes) / (1 << 20) / secs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Run(const char* name, ConnLimit limit, uint64_t bytes, int runs, uint8_t seed) {
  auto r = MakeHost(seed), a = MakeHost(seed + 1), b = MakeHost(seed + 2);
  b->SetStreamHandler(kSink, ServeSink);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Multiaddr> reserved;
  relay::RelayOptions ro;
  ro.resources.limit = limit;
  if (!relay::Attach(*r, Key(seed), ro, {}).ok() ||
      !relay::Attach(*a, Key(seed + 1), ro, {}).ok()) {
    std::exit(1);
  }
  r->SetRelayService(true);
  ro.staticRelays = {AddrInfo{r->ID(), r->Addrs()}};
  ro.onReservations = [&](const std::vector<Multiaddr>& addrs) {
    std::lock_guard l(mu);
    reserved = addrs;
    cv.notify_all();
  };
  if (!relay::Attach(*b, Key(seed + 2), ro, {}).ok()) std::exit(1);
  {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return !reserved.empty(); })) {
      std::fprintf(stderr, "relay_bench: no reservation\n");
      std::exit(1);
    }
  }
  auto ctx = util::WithTimeout(util::Context::Background(), std::chrono::seconds(30)).first;
  // Relayed first, while A has only relayed connections; each run on a new
  // one, as the relay's data limit is per connection.
  auto circuit = reserved[0].WithPeerId(b->ID());
  std::vector<double> relayed, direct;
  for (int i = 0; i < runs; ++i) {
    a->ClosePeer(b->ID());
    // Identify told A B's own addresses, which a dial would prefer.
    a->peerstore().SetAddrs(b->ID(), {});
    if (auto st = a->Connect(ctx, AddrInfo{b->ID(), {circuit}}); !st) Die("relay dial", st.error());
    relayed.push_back(Send(*a, b->ID(), bytes, true));
  }
  ConnectOptions force;
  force.forceDirect = true;
  if (auto st = a->Connect(ctx, AddrInfo{b->ID(), b->Addrs()}, force); !st) {
    Die("direct dial", st.error());
  }
  for (int i = 0; i < runs; ++i) direct.push_back(Send(*a, b->ID(), bytes, false));
  double rel = Median(relayed), dir = Median(direct);
  std::printf(
      "{\"event\":\"relay:summary\",\"setting\":\"%s\",\"bytes\":%llu,\"runs\":%d,"
      "\"relayedMiBps\":%.1f,\"directMiBps\":%.1f,\"ratio\":%.3f}\n",
      name, static_cast<unsigned long long>(bytes), runs, rel, dir, rel / dir);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int mib = argc > 1 ? std::atoi(argv[1]) : 64;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (mib <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: relay_bench [MiB] [runs]\n");
    return 2;
  }
  Run("default limit", relay::RelayResources{}.limit, 96 << 10, runs, 150);
  Run("raised limit", ConnLimit{600, uint64_t{1} << 30}, uint64_t(mib) << 20, runs, 160);
  return 0;
}
