// p2pctl benchmarks against a `listen` peer (or any peer serving the same
// protocols): stream throughput and request/answer latency.
#include <chrono>

#include "p2pctl/commands.h"
#include "p2pctl/common.h"

namespace lodestash::p2pctl {

namespace {
using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

// Any failure, from making the host or from connecting, comes back as the error, so a caller that
// gets a host knows it is already connected to the peer. The connect attempt counts against the
// caller's ctx.
util::Result<std::unique_ptr<p2p::Host>> Connected(const IdentityFlags& id, const ClientFlags& cf,
                                                   const p2p::AddrInfo& info,
                                                   const util::Context& ctx) {
  LS_TRY(auto host, MakeHost(id, cf.ListenIpFor(info), 0));
  LS_TRY_STATUS(host->Connect(ctx, info));
  return host;
}
}  // namespace

// Each run sends a fixed amount on a new stream of one shared connection, then waits for the peer
// to report how much it received. Any failed step ends the whole command without a summary.
int RunBench(const std::vector<std::string>& args) {
  util::FlagSet fs("bench");
  auto* mib = fs.Int("mib", 256, "MiB per run");
  auto* kib = fs.Int("kib", 0, "KiB per run instead (within a relay's limit)");
  auto* runs = fs.Int("runs", 3, "number of runs");
  IdentityFlags id(fs);
  ClientFlags cf(fs);
  auto pos = ParseArgs(fs, args, 1);
  if (!pos) return Fail(pos.error());
  auto info = ParsePeerAddr((*pos)[0]);
  if (!info) return Fail(info.error());
  // This one deadline covers connecting and all runs together, not each run.
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), std::chrono::minutes(10));
  auto host = Connected(id, cf, *info, ctx);
  if (!host) return Fail(host.error());
  // A --kib above zero wins over --mib, even when both are given.
  const bool small = *kib > 0;
  const int64_t pieces = small ? *kib : *mib;
  // 64 KiB gives 64 << 10 = 65536 bytes; 256 MiB gives 256 << 20 = 268435456. The chunk below is
  // one such unit, so writing it `pieces` times sends exactly `total` bytes.
  const uint64_t total = uint64_t(pieces) << (small ? 10 : 20);
  Bytes chunk(small ? 1024 : 1024 * 1024, 0x5a);
  std::vector<double> rates;
  for (int64_t r = 0; r < *runs; ++r) {
    // The clock starts before the stream opens and stops after the answer is read, so the rate
    // includes both but not the connect.
    auto t0 = util::Clock::now();
    auto s = (*host)->NewStream(ctx, info->id, kBenchProtocol, cf.Streams());
    if (!s) return Fail(s.error());
    for (int64_t i = 0; i < pieces; ++i) {
      if (auto st = (*s)->Write(ctx, chunk); !st) return Fail(st.error());
    }
    // Ends only the sending side; the answer is still read from this stream.
    if (auto st = (*s)->CloseWrite(); !st) return Fail(st.error());
    auto answer = p2p::ReadToEnd(ctx, **s, 4096);
    if (!answer) return Fail(answer.error());
    double secs = Seconds(util::Clock::now() - t0).count();
    auto parsed = json::Parse(AsString(*answer));
    // Stays 0 if the answer doesn't parse or has no "received" count, so the comparison below
    // fails the run.
    uint64_t got = 0;
    if (parsed) {
      auto r = json::GetUint(*parsed, "received");
      if (r) got = *r;
    }
    if (got != total) return Fail(util::Errorf("peer received {} bytes, sent {}", got, total));
    // 256 MiB in 2 seconds gives 128.
    rates.push_back(static_cast<double>(total) / (1 << 20) / secs);
    json::Writer w;
    w.BeginObject()
        .Key("event")
        .String("bench:run")
        .Key("run")
        .Int(r)
        .Key("MiBps")
        .Double(rates.back());
    w.EndObject();
    Emit(w);
  }
  json::Writer w;
  w.BeginObject()
      .Key("event")
      .String("bench:summary")
      .Key("medianMiBps")
      .Double(Percentile(rates, 0.5));
  w.EndObject();
  Emit(w);
  (*host)->Close();
  return 0;
}

// Requests go one at a time, each waiting for its answer, so a sample is a full round trip without
// queueing behind other samples.
int RunLatency(const std::vector<std::string>& args) {
  util::FlagSet fs("latency");
  auto* count = fs.Int("count", 100, "number of requests");
  IdentityFlags id(fs);
  ClientFlags cf(fs);
  auto pos = ParseArgs(fs, args, 1);
  if (!pos) return Fail(pos.error());
  auto info = ParsePeerAddr((*pos)[0]);
  if (!info) return Fail(info.error());
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), std::chrono::minutes(5));
  auto host = Connected(id, cf, *info, ctx);
  if (!host) return Fail(host.error());
  // One request first so identify traffic is out of the way.
  if (auto t = RequestAnswer(ctx, **host, info->id, kStatProtocol, "{}", cf.Streams()); !t) {
    return Fail(t.error());
  }
  std::vector<double> ms;
  for (int64_t i = 0; i < *count; ++i) {
    auto t0 = util::Clock::now();
    auto t = RequestAnswer(ctx, **host, info->id, kStatProtocol, "{}", cf.Streams());
    if (!t) return Fail(t.error());
    ms.push_back(Millis(util::Clock::now() - t0).count());
  }
  json::Writer w;
  w.BeginObject()
      .Key("event")
      .String("latency:summary")
      .Key("medianMs")
      .Double(Percentile(ms, 0.5));
  w.Key("p90Ms").Double(Percentile(ms, 0.9)).EndObject();
  Emit(w);
  (*host)->Close();
  return 0;
}

}  // namespace lodestash::p2pctl
