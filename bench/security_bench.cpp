// Security handshakes on loopback TCP: the whole connection upgrade
// (multistream-select, handshake, muxer agreement) with TLS against Noise in
// the same run, median and p90 of many; then one-way throughput of the
// secured channel (no muxer) for each. Prints one JSON line per figure and
// the TLS/Noise ratios.
//   security_bench [handshakes, default 200] [MiB, default 256]
//
// bench-deps: lodestash_p2p lodestash_util
// bench-main: own
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "p2p/host/upgrader.h"
#include "p2p/transport/tcp_transport.h"

using namespace lodestash;
using namespace lodestash::p2p;

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

struct Side {
  Bytes key;
  SecurityOptions sec;
};

Side MakeSide(uint8_t seed, const std::string& protocol) {
  Side s;
  s.key = Ed25519PrivateFromSeed(Bytes(32, seed));
  s.sec.protocols = {protocol};
  if (protocol == kTlsProtocol) s.sec.tls = *TlsIdentity::New(s.key);
  return s;
}

// One upgraded pair over a fresh TCP connection; the dialler's time.
std::pair<Upgraded, Upgraded> UpgradePair(TcpListener& l, const Side& client, const Side& server,
                                          Clock::duration* took) {
  auto ctx = util::Context::Background();
  auto srv = std::async(std::launch::async, [&] {
    auto raw = l.Accept(ctx);
    if (!raw) std::abort();
    return UpgradeInbound(ctx, std::move(*raw), server.key, server.sec);
  });
  auto start = Clock::now();
  auto raw = Dial(ctx, l.Addr());
  if (!raw) std::abort();
  auto c = UpgradeOutbound(ctx, std::move(*raw), client.key,
                           PeerId::FromEd25519(Ed25519PublicFromPrivate(server.key)), client.sec);
  // Done when both sides are: the server's check of the client comes last.
  auto s = srv.get();
  *took = Clock::now() - start;
  if (!c || !s) {
    std::fprintf(stderr, "upgrade failed: %s\n", (!c ? c.error() : s.error()).Message().c_str());
    std::abort();
  }
  return {std::move(*c), std::move(*s)};
}

std::vector<double> Handshakes(TcpListener& l, const std::string& protocol, int count) {
  Side client = MakeSide(1, protocol), server = MakeSide(2, protocol);
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    Clock::duration took{};
    auto pair = UpgradePair(l, client, server, &took);
    ms.push_back(Millis(took));
    pair.first.conn->Close();
    pair.second.conn->Close();
  }
  return ms;
}

double ThroughputMiBs(TcpListener& l, const std::string& protocol, size_t mib) {
  Side client = MakeSide(1, protocol), server = MakeSide(2, protocol);
  Clock::duration took{};
  auto [c, s] = UpgradePair(l, client, server, &took);
  auto ctx = util::Context::Background();
  auto reader = std::async(std::launch::async, [&, conn = s.conn.get()] {
    Bytes buf(256 * 1024);
    size_t total = 0;
    while (total < mib << 20) {
      auto n = conn->Read(ctx, buf);
      if (!n) std::abort();
      total += *n;
    }
  });
  Bytes chunk(1 << 20, 0xab);
  auto start = Clock::now();
  for (size_t i = 0; i < mib; ++i) {
    if (!c.conn->Write(ctx, chunk)) std::abort();
  }
  reader.get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  c.conn->Close();
  s.conn->Close();
  return static_cast<double>(mib) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 200;
  size_t mib = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 256;
  auto l = TcpListener::Listen(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
  if (!l) return 1;
  Handshakes(**l, "/noise", 10);  // warm up
  Handshakes(**l, "/tls/1.0.0", 10);
  double med[2], thr[2];
  const char* names[2] = {"/noise", "/tls/1.0.0"};
  for (int i = 0; i < 2; ++i) {
    auto ms = Handshakes(**l, names[i], count);
    med[i] = Percentile(ms, 0.5);
    std::printf(
        "{\"figure\":\"upgrade\",\"security\":\"%s\",\"count\":%d,\"median_ms\":%.3f,"
        "\"p90_ms\":%.3f}\n",
        names[i], count, med[i], Percentile(ms, 0.9));
  }
  for (int i = 0; i < 2; ++i) {
    thr[i] = ThroughputMiBs(**l, names[i], mib);
    std::printf("{\"figure\":\"throughput\",\"security\":\"%s\",\"mib\":%zu,\"mib_per_s\":%.1f}\n",
                names[i], mib, thr[i]);
  }
  std::printf(
      "{\"figure\":\"ratio\",\"tls_over_noise_upgrade_median\":%.2f,"
      "\"tls_over_noise_throughput\":%.2f}\n",
      med[1] / med[0], thr[1] / thr[0]);
  return 0;
}
