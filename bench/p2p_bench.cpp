// p2p benchmarks that need no second program (run_p2p_bench.sh runs the rest):
//   p2p_bench tcp [MiB]     raw loopback TCP throughput (the baseline for
//                           the stream figures)
//   p2p_bench idle [N]      resident memory per idle connection: N peers in a
//                           child process connect to a host in this process,
//                           which reports its RSS growth per connection
//   p2p_bench rr [N]        request/answer on a new stream over an open
//                           connection between two hosts of this process
// Output: JSON lines like p2pctl's.
//
// bench-deps: lodestash_p2p lodestash_p2p_testing lodestash_util
// bench-main: own
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "p2p/host/host.h"
#include "p2p/core/keys.h"
#include "p2p/transport/tcp_transport.h"

using namespace lodestash;
using namespace std::chrono_literals;

namespace {

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

Bytes KeyFor(int i) {
  Bytes seed(32, 0);
  seed[0] = static_cast<uint8_t>(i);
  seed[1] = static_cast<uint8_t>(i >> 8);
  seed[2] = 0xbe;
  return p2p::Ed25519PrivateFromSeed(seed);
}

std::unique_ptr<p2p::Host> MakeHost(int i, p2p::HostOptions o = {}) {
  o.identityKey = KeyFor(i);
  o.listenIp = "127.0.0.1";
  auto h = p2p::Host::Create(std::move(o));
  if (!h) {
    std::fprintf(stderr, "host: %s\n", h.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*h);
}

int Tcp(int mib) {
  auto ln = p2p::TcpListener::Listen(*p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
  auto ctx = util::Context::Background();
  std::thread sink([&] {
    auto c = (*ln)->Accept(ctx);
    Bytes buf(256 * 1024);
    while ((*c)->Read(ctx, buf).ok()) {  // ends at ErrEndOfStream
    }
  });
  auto c = p2p::Dial(ctx, (*ln)->Addr());
  Bytes chunk(1 << 20, 0x5a);
  auto t0 = util::Clock::now();
  for (int i = 0; i < mib; ++i) (void)(*c)->Write(ctx, chunk);
  (*c)->Close();  // the sink sees the end and stops
  sink.join();
  double secs = std::chrono::duration<double>(util::Clock::now() - t0).count();
  std::printf("{\"event\":\"tcp:summary\",\"MiB\":%d,\"MiBps\":%.1f}\n", mib, mib / secs);
  return 0;
}

int Idle(int n) {
  // The server keeps every connection: the connection manager would trim
  // the idle ones past its default high water mark. Every client dials from
  // 127.0.0.1, so the bound on handshakes from one address is lifted too.
  p2p::HostOptions so;
  so.limits.maxPendingUpgradesPerAddr = so.limits.maxPendingUpgrades;
  so.limits.maxConnections = n + 16;
  so.limits.connHighWater = n + 8;
  so.limits.connLowWater = n + 4;
  auto server = MakeHost(0, so);
  std::atomic<int> identified{0};
  server->SubscribePeerEvents([&](const p2p::PeerEvent& e) {
    if (e.kind == p2p::PeerEvent::Kind::Identified) ++identified;
  });
  std::this_thread::sleep_for(500ms);
  long before = RssKiB();
  int go[2], done[2];
  if (::pipe(go) != 0 || ::pipe(done) != 0) return 1;
  std::string addr = server->Addrs()[0].ToString();
  p2p::AddrInfo info{server->ID(), server->Addrs()};
  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: N hosts, one connection each, held until the parent has measured.
    std::vector<std::unique_ptr<p2p::Host>> clients;
    p2p::HostOptions co;
    co.handlerThreads = 2;  // a client serves nothing but identify and ping
    for (int i = 1; i <= n; ++i) {
      clients.push_back(MakeHost(i, co));
      if (auto st = clients.back()->Connect(util::Context::Background(), info); !st) {
        std::fprintf(stderr, "idle: connection %d: %s\n", i, st.error().Message().c_str());
      }
    }
    char c = 0;
    (void)!::write(done[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c;
  (void)!::read(done[0], &c, 1);
  // Identify runs in the background; give each connection time for it.
  for (int i = 0; i < 200 + n && identified.load() < n; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1s);  // let identify and the first pings settle
  long after = RssKiB();
  size_t conns = server->Peers().size();
  std::printf(
      "{\"event\":\"idle:summary\",\"connections\":%zu,\"rssBeforeKiB\":%ld,"
      "\"rssAfterKiB\":%ld,\"perConnectionKiB\":%.1f}\n",
      conns, before, after, conns ? double(after - before) / double(conns) : 0.0);
  (void)!::write(go[1], &c, 1);
  ::waitpid(pid, nullptr, 0);
  server->Close();
  return 0;
}

int RequestAnswer(int n) {
  auto a = MakeHost(1), b = MakeHost(2);
  a->SetStreamHandler("/rr/1.0.0", [](const util::Context& ctx, p2p::StreamPtr s) {
    auto req = p2p::ReadToEnd(ctx, *s, 4096);
    if (req) (void)s->Write(ctx, *req);
    s->Close();
  });
  auto ctx = util::Context::Background();
  if (!b->Connect(ctx, p2p::AddrInfo{a->ID(), a->Addrs()})) return 1;
  std::vector<double> ms;
  for (int i = 0; i < n + 10; ++i) {
    auto t0 = util::Clock::now();
    auto s = b->NewStream(ctx, a->ID(), "/rr/1.0.0");
    if (!s) return 1;
    (void)(*s)->Write(ctx, AsBytes("{}\n"));
    (void)(*s)->CloseWrite();
    auto r = p2p::ReadToEnd(ctx, **s, 4096);
    (*s)->Close();
    if (!r) return 1;
    if (i >= 10)
      ms.push_back(std::chrono::duration<double, std::milli>(util::Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("{\"event\":\"rr:summary\",\"count\":%d,\"medianMs\":%.3f,\"p90Ms\":%.3f}\n", n,
              ms[ms.size() / 2], ms[ms.size() * 9 / 10]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int arg = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "tcp") return Tcp(arg > 0 ? arg : 256);
  if (mode == "idle") return Idle(arg > 0 ? arg : 100);
  if (mode == "rr") return RequestAnswer(arg > 0 ? arg : 1000);
  std::fprintf(stderr, "usage: p2p_bench tcp [MiB] | idle [N] | rr [N]\n");
  return 2;
}
