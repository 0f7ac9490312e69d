// The attacks of the abuse tests against a host with its default limits, at
// the scale they were first tried: for each, the bound that applies, the
// host's resident memory before and after the attack, and an honest peer's
// request latency (the slowest of a ping, an identify exchange and a DHT
// lookup, median of a few rounds) without and during the attack.
//
//   abuse_bench            all attacks
//   abuse_bench streams    one of: streams pingflood tinyframes silent conns
//                          providers churn refused burst writes
//
// Everything runs in this process on loopback; the attackers' own memory is
// small (raw sockets) except where noted. One JSON line per attack, then a
// table.
//
// bench-deps: lodestash_p2p lodestash_protocol lodestash_util
// bench-main: own
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "p2p/core/length_prefixed.h"
#include "p2p/host/host.h"
#include "p2p/host/identify.h"
#include "p2p/kad/dht.h"
#include "p2p/kad/kad_message.h"
#include "p2p/multiformats/cid.h"
#include "p2p/testing/local_host.h"
#include "p2p/testing/raw_peer.h"
#include "protocol/framing.h"
#include "protocol/messages.h"
#include "util/testing/process_stats.h"

using namespace lodestash;
using namespace lodestash::p2p;
using namespace std::chrono_literals;
using p2p::testing::RawPeer;
using yamux::FrameType;

namespace {

// The 30 s start anew at every call, so a loop that asks for a deadline per step doesn't share one
// budget between its steps. Only the context is kept; the second half of the pair is dropped.
util::Context Deadline() { return util::WithTimeout(util::Context::Background(), 30s).first; }
// Whole MiB, rounded down, so a change smaller than 1 MiB may not show in a row.
long RssMiB() { return util::testing::ResidentKiB() / 1024; }

// A host with a DHT built on top of it, used both for the host under attack and for the honest
// peer.
struct Side {
  std::unique_ptr<Host> host;
  std::unique_ptr<DHT> dht;
  // The hooks change the options before host and DHT are made from them; an empty hook leaves the
  // defaults in place.
  explicit Side(uint8_t seed, const std::function<void(HostOptions&)>& tune = {},
                const std::function<void(DHTOptions&)>& tuneDht = {}) {
    HostOptions o = testing::LocalHostOptions(seed);
    o.closeWait = 5s;
    if (tune) tune(o);
    host = testing::LocalHost(std::move(o));
    DHTOptions d;
    if (tuneDht) tuneDht(d);
    dht = std::move(*DHT::Create(*host, d));
  }
  // The DHT runs on the host, so it is closed first, while the host still works.
  ~Side() {
    dht->Close();
    host->Close();
  }
};

// The honest peer's slowest request of one round, or -1 when one failed.
double HonestRoundMs(Side& b, const PeerId& a) {
  // One deadline covers the three requests together, so a round lasts about 30 s at worst, not 90
  // s.
  auto ctx = Deadline();
  double slowest = 0;
  // Keeps the largest time seen so far: requests of 0.3, 1.2 and 2.0 ms make the round 2.0 ms. A
  // failed request also raises it, but then the round returns -1 and the time is not used.
  auto timed = [&](auto&& fn) {
    auto t0 = util::Clock::now();
    bool ok = fn();
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(util::Clock::now() - t0).count());
    return ok;
  };
  bool ok = timed([&] { return b.host->Ping(ctx, a).ok(); });
  // The && stops the round at the first failed request, so a stuck host isn't asked again for
  // nothing.
  ok = ok && timed([&] {
         auto s = b.host->NewStream(ctx, a, kIdentifyProtocol);
         if (!s) return false;
         (void)(*s)->CloseWrite();
         auto info = ReadIdentify(ctx, **s);
         (*s)->Close();
         return info.ok();
       });
  ok = ok && timed([&] {
         auto p = b.dht->GetClosestPeers(ctx, AsBytes("some key"));
         // A lookup that ends without an error but finds no peers counts as failed too.
         return p.ok() && !p->empty();
       });
  return ok ? slowest : -1;
}

// Sorts the rounds and takes the middle one, index 4 of the default 9, so one slow round doesn't
// set the figure. A single failed round makes the whole result -1, which then shows in the row as
// a latency of -1.00. rounds must be at least 1.
double HonestMedianMs(Side& b, const PeerId& a, int rounds = 9) {
  std::vector<double> v;
  for (int i = 0; i < rounds; ++i) {
    double ms = HonestRoundMs(b, a);
    if (ms < 0) return -1;
    v.push_back(ms);
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One line of the results. A latency of -1 means that an honest request failed, not that it was
// fast.
struct Row {
  std::string attack, bound;
  long rssBefore = 0, rssAfter = 0;
  double honestMs = 0, honestAttackMs = 0;
  std::string note;
};
std::vector<Row> rows;

// Prints the row and flushes at once, so finished attacks stay on record if a later one ends the
// process, and keeps a copy for main's table. The strings go into the JSON unescaped, so names and
// notes must hold no quotes or backslashes.
void Emit(const Row& r) {
  std::printf(
      "{\"attack\":\"%s\",\"rssBeforeMiB\":%ld,\"rssAfterMiB\":%ld,\"honestMs\":%.2f,"
      "\"honestUnderAttackMs\":%.2f,\"note\":\"%s\"}\n",
      r.attack.c_str(), r.rssBefore, r.rssAfter, r.honestMs, r.honestAttackMs, r.note.c_str());
  std::fflush(stdout);
  rows.push_back(r);
}

// Runs `attack` against a fresh host with default limits and an honest peer.
void Run(const std::string& name, const std::string& bound,
         const std::function<std::string(Side& a, Side& b)>& attack,
         const std::function<void(HostOptions&)>& tune = {},
         const std::function<void(DHTOptions&)>& tuneDht = {}) {
  // Only the attacked side gets the tuning; the honest peer keeps its defaults.
  Side a(1, tune, tuneDht), b(2);
  // Without this connection no latency could be measured, so the whole run ends here with status
  // 1.
  if (!b.host->Connect(Deadline(), testing::InfoOf(*a.host))) std::exit(1);
  // Waits up to 5 s (500 times 10 ms) until the honest peer has someone in its routing table,
  // since the DHT lookup in the honest rounds needs a peer to ask.
  for (int i = 0; i < 500 && b.dht->RoutingTable().Size() == 0; ++i) std::this_thread::sleep_for(10ms);
  Row r{name, bound};
  // Timed before the first memory reading, so what the honest requests allocate is already in
  // rssBefore and isn't charged to the attack.
  r.honestMs = HonestMedianMs(b, a.host->ID());
  r.rssBefore = RssMiB();
  // Most attacks park their connections in a static variable before they return, so the load is
  // still there for the memory reading and the second timing below.
  r.note = attack(a, b);
  r.rssAfter = RssMiB();
  r.honestAttackMs = HonestMedianMs(b, a.host->ID());
  Emit(r);
}

// Joins the results of f(0) to f(n-1) into one buffer, so that many frames go out in a single
// send.
Bytes Concat(uint32_t n, const std::function<Bytes(uint32_t)>& f) {
  Bytes out;
  for (uint32_t i = 0; i < n; ++i) {
    Bytes one = f(i);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

std::string Streams(Side& a, Side&) {
  auto raw = RawPeer::Dial(*a.host, 90);
  // Counted after the dial, so the difference tells what the streams add rather than the dial
  // itself. The count is for the whole process, both sides included.
  long threads = util::testing::ThreadCount();
  (void)raw->SendBytes(Concat(1000, [](uint32_t i) {
    // Stream ids are odd, as yamux wants from the dialing side: 1 to 1999 here, then 2001 to 3999
    // in the second batch, so no id is used twice.
    return RawPeer::OpenWith(1 + 2 * i, RawPeer::Proposal(kPingProtocol, 12));
  }));
  (void)raw->SendBytes(Concat(1000, [](uint32_t i) {
    return RawPeer::OpenWith(2001 + 2 * i, RawPeer::Proposal(kPingProtocol));
  }));
  (void)raw->Sync();
  static std::unique_ptr<RawPeer> keep;
  keep = std::move(raw);  // stays connected while the honest peer is timed
  return fmt::format("1000 half-negotiated + 1000 idle ping streams; +{} threads",
                     static_cast<long>(util::testing::ThreadCount()) - threads);
}

std::string PingFlood(Side& a, Side&) {
  auto raw = RawPeer::Dial(*a.host, 91);
  (void)raw->Sync();
  // 10000 pings with the values 0 to 9999. The SYN flag makes each a request, so the host owes an
  // answer to every one. The buffer is built once and sent again and again.
  Bytes burst = Concat(10000, [](uint32_t i) {
    return RawPeer::Frame({FrameType::Ping, yamux::kFlagSyn, 0, i});
  });
  auto t0 = util::Clock::now();
  int rounds = 0;
  // At most 500 bursts, 5 million pings; ends early when the host drops the peer or the send
  // fails.
  while (rounds < 500 && a.host->ConnectednessTo(raw->ID()) == Connectedness::Connected) {
    if (!raw->SendBytes(burst)) break;
    ++rounds;
  }
  // A failed send can come before the host has taken the peer off its list, so this waits for that
  // up to about 3 s and keeps up the pressure meanwhile. These bursts are not in the reported
  // number.
  for (int i = 0; i < 300 && a.host->ConnectednessTo(raw->ID()) == Connectedness::Connected; ++i) {
    (void)raw->SendBytes(burst);
    std::this_thread::sleep_for(10ms);
  }
  return fmt::format("{} pings sent, peer dropped after {:.1f}s", rounds * 10000,
                     std::chrono::duration<double>(util::Clock::now() - t0).count());
}

std::string TinyFrames(Side& a, Side&) {
  std::atomic<bool> release{false};
  // The handler never reads its stream, so what arrives has to wait at the host.
  a.host->SetStreamHandler("/slow", [&](const util::Context& ctx, StreamPtr s) {
    while (!release && !ctx.Done()) ctx.SleepFor(10ms);
    s->Reset();
  });
  auto raw = RawPeer::Dial(*a.host, 92);
  // 64 KiB of payload per stream stays below yamux's initial window of 256 KiB, so the sender
  // needs no window update to go on.
  constexpr uint32_t kStreams = 64, kPerStream = 64 * 1024;
  (void)raw->SendBytes(Concat(kStreams, [](uint32_t i) {
    return RawPeer::OpenWith(1 + 2 * i, RawPeer::Proposal("/slow"));
  }));
  (void)raw->Sync();
  Bytes frames;
  for (uint32_t n = 0; n < kPerStream; ++n) {
    // One frame per stream in turn, so that frames next to each other belong to different streams
    // and the host can't simply see one long run for a single stream.
    for (uint32_t i = 0; i < kStreams; ++i) {
      Bytes f = RawPeer::Frame({FrameType::Data, 0, 1 + 2 * i, 1}, Bytes{uint8_t(n)});
      frames.insert(frames.end(), f.begin(), f.end());
    }
    // Sent in pieces of about 4 MiB, because this buffer lives in the measured process. With
    // yamux's 12-byte header a frame is 13 bytes, so the whole load is 52 MiB on the wire.
    if (frames.size() >= (4 << 20)) {
      (void)raw->SendBytes(frames);
      frames.clear();
    }
  }
  (void)raw->SendBytes(frames);
  (void)raw->Sync();
  static std::unique_ptr<RawPeer> keep;
  keep = std::move(raw);
  release = true;
  // The product is taken before the shift: 64 * 65536 >> 20 is 4. This counts payload only,
  // without headers.
  return fmt::format("{} MiB held as 1-byte frames on {} waiting streams", kStreams * kPerStream >> 20,
                     kStreams);
}

std::string Silent(Side& a, Side&) {
  // Static, so the sockets stay open after the return, while the honest peer is timed.
  static std::vector<std::unique_ptr<TcpConn>> silent;
  silent.clear();
  for (int i = 0; i < 256; ++i) {
    // An address of their own makes these connections count together against the per-address
    // limit. Dials that fail are left out.
    auto c = testing::DialFrom(a.host->Addrs().front(), "127.0.0.2");
    if (c) silent.push_back(std::move(*c));
  }
  return "256 connections from 127.0.0.2 that never send";
}

std::string Conns(Side& a, Side&) {
  static std::vector<std::unique_ptr<RawPeer>> crowd;
  crowd.clear();
  long threads = util::testing::ThreadCount();
  for (int i = 0; i < 300; ++i) {
    try {
      // Dial throws when it is refused, so the crowd holds just the connections that came up.
      crowd.push_back(RawPeer::Dial(*a.host, static_cast<uint8_t>(i), "127.0.0.3"));
    } catch (const std::exception&) {  // refused at the cap: fine
    }
  }
  // Gives the host up to 5 s to trim down to its high mark of 192; goes on at once if it is
  // already there.
  for (int i = 0; i < 500 && a.host->Peers().size() > 192; ++i) std::this_thread::sleep_for(10ms);
  return fmt::format("300 connections made, {} kept, +{} threads", a.host->Peers().size(),
                     static_cast<long>(util::testing::ThreadCount()) - threads);
}

std::string Providers(Side& a, Side& b) {
  constexpr int kFlooders = 5, kEach = 100000;
  for (int f = 0; f < kFlooders; ++f) {
    auto flooder = testing::LocalHost(static_cast<uint8_t>(30 + f));
    if (!flooder->Connect(Deadline(), testing::InfoOf(*a.host))) continue;
    // The flooder names itself as provider, with its id and addresses in binary form as the DHT
    // messages carry them.
    kad::KadPeer self{std::string(AsString(flooder->ID().ToBytes())), {}};
    for (const auto& addr : flooder->Addrs()) {
      auto bin = addr.ToBytes();
      self.addrs.emplace_back(bin.begin(), bin.end());
    }
    auto s = flooder->NewStream(Deadline(), a.host->ID(), std::string(kDhtProtocol));
    for (int i = 0; s && i < kEach; i += 1000) {
      Bytes frames;
      // The key is the hash of a text such as "3 41999", so no two announcements of the whole
      // flood share a key.
      for (int j = i; j < i + 1000; ++j) {
        kad::Message m;
        m.type = kad::MessageType::kAddProvider;
        m.key = std::string(AsString(Cid::RawSha256(AsBytes(fmt::format("{} {}", f, j))).Multihash()));
        m.providers = {self};
        Bytes one = kad::EncodeFrame(m);
        frames.insert(frames.end(), one.begin(), one.end());
      }
      // The refused batch is not sent again; the loop goes on with the next 1000 keys. If no new
      // stream opens, this flooder stops.
      if (!(*s)->Write(Deadline(), frames)) {  // refused (reset): a fresh stream
        s = flooder->NewStream(Deadline(), a.host->ID(), std::string(kDhtProtocol));
      }
    }
    // A stream keeps its order, so waiting for the answer to this ping also waits for the
    // announcements sent before it. Without it the records could be counted while many are still
    // on their way.
    if (s) {
      kad::Message ping;
      ping.type = kad::MessageType::kPing;
      (void)(*s)->Write(Deadline(), kad::EncodeFrame(ping));
      ByteStreamRef<Stream> bs(**s);
      (void)ReadLengthPrefixed(Deadline(), bs, kad::kMaxMessageSize);
    }
  }
  // Announced after the flood, to see whether a store under that load still lets an honest peer
  // in.
  Cid key = Cid::RawSha256(AsBytes("an honest chunk"));
  bool provided = b.dht->Provide(Deadline(), key).ok();
  return fmt::format("{} records held after 5 x 100000 announced; honest record taken: {}",
                     a.dht->ProviderRecords(), provided ? "yes" : "no");
}

std::string Churn(Side& a, Side&) {
  size_t most = 0;
  for (int i = 0; i < 300; ++i) {
    auto passer = testing::LocalHost(static_cast<uint8_t>(i));
    (void)passer->Connect(Deadline(), testing::InfoOf(*a.host));
    // Waits up to 1 s until the host knows the passer's protocols, so that the peer leaves a
    // filled peerstore entry behind and not just an address.
    for (int j = 0; j < 200 && a.host->peerstore().Protocols(passer->ID()).empty(); ++j) {
      std::this_thread::sleep_for(5ms);
    }
    passer->Close();
    most = std::max(most, a.host->peerstore().Size());
  }
  return fmt::format("300 peers came and went: peerstore held at most {}, {} now (ttl 30 min)",
                     most, a.host->peerstore().Size());
}

std::string Refused(Side& a, Side&) {
  auto raw = RawPeer::Dial(*a.host, 93);
  (void)raw->SendBytes(RawPeer::Opens(1, 8000));
  (void)raw->Sync();
  static std::unique_ptr<RawPeer> keep;
  keep = std::move(raw);
  // Fixed text, not a measurement: 8000 opens less the 128 a peer may have in negotiation leaves
  // 7872. It must change along with that limit.
  return "8000 stream opens, 7872 refused";
}

std::string Burst(Side& a, Side& b) {
  // Reads the whole message and answers, but keeps nothing, so memory left after the burst is not
  // stored blocks.
  a.host->SetStreamHandler(protocol::kProtocolStore, [](const util::Context& ctx, StreamPtr s) {
    protocol::StoreRequest req;
    auto st = protocol::ReadRequest(ctx, *s, &req);
    (void)protocol::WriteResponse(ctx, *s, protocol::OKResponse{st.ok(), ""});
  });
  protocol::StoreRequest req{std::string(64, 'a'), Bytes(protocol::kMaxBlockBytes, 0x5a)};
  // Encoded once and only read by the 128 threads, so the senders don't add 128 copies of their
  // own to the peak.
  const std::string text = protocol::Encode(req);
  std::atomic<long> peak{RssMiB()};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      // Only this thread writes peak, so a separate load and store lose no update. The figure is
      // for the whole process, senders included.
      peak = std::max(peak.load(), RssMiB());
      std::this_thread::sleep_for(5ms);
    }
  });
  // A peer may have 32 handlers at once, so 4 peers for 128 threads.
  std::vector<std::unique_ptr<Host>> senders;
  for (int i = 0; i < 4; ++i) {
    senders.push_back(testing::LocalHost(static_cast<uint8_t>(70 + i)));
    (void)senders.back()->Connect(Deadline(), testing::InfoOf(*a.host));
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 128; ++i) {
    // i is captured by value, since the loop moves on while the thread runs. i % 4 gives each
    // sender 32 streams.
    ts.emplace_back([&, i] {
      auto s = senders[i % 4]->NewStream(Deadline(), a.host->ID(), protocol::kProtocolStore);
      if (!s || !protocol::WriteRequestText(Deadline(), **s, text)) return;
      protocol::OKResponse resp;
      if (protocol::ReadResponse(Deadline(), **s, &resp).ok() && resp.OK) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  done = true;
  sampler.join();
  // The senders go before the count below, so their memory isn't taken for the host's.
  senders.clear();
  (void)b;
  std::this_thread::sleep_for(4s);  // the burst's spare threads retire
  // Counts bytes in use, from the heap and from separate mappings. Unlike resident memory this
  // leaves out what is freed but still kept by the allocator.
  auto mi = ::mallinfo2();
  return fmt::format("128 max-size messages at once from 4 peers, {} stored; peak {} MiB; in use "
                     "after {} MiB",
                     ok.load(), peak.load(), (mi.uordblks + mi.hblkhd) >> 20);
}

std::string Writes(Side& a, Side&) {
  std::atomic<int> failed{0};
  std::atomic<long> heldMs{0};
  a.host->SetStreamHandler("/bulk", [&](const util::Context& ctx, StreamPtr s) {
    auto t0 = util::Clock::now();
    // 8 MiB is far beyond the initial stream window, so the write can't finish unless the peer
    // grants more.
    if (!s->Write(ctx, Bytes(8 << 20, 1))) ++failed;
    heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(util::Clock::now() - t0).count();
    s->Reset();
  });
  auto raw = RawPeer::Dial(*a.host, 94);
  (void)raw->SendBytes(RawPeer::OpenWith(1, RawPeer::Proposal("/bulk")));
  // Up to 60 s, twice the 30 s bound, so the handler has time to give up by itself.
  for (int i = 0; i < 600 && failed == 0; ++i) std::this_thread::sleep_for(100ms);
  static std::unique_ptr<RawPeer> keep;
  keep = std::move(raw);
  return fmt::format("a handler writing 8 MiB to a peer that never reads: gave up after {} ms",
                     heldMs.load());
}

}  // namespace

int main(int argc, char** argv) {
  // Empty runs the whole list. A name that matches nothing runs no attack and prints just the
  // table's heading.
  std::string only = argc > 1 ? argv[1] : "";
  const struct {
    const char* name;
    const char* bound;
    std::string (*fn)(Side&, Side&);
  } attacks[] = {
      {"streams", "negotiation without a thread (10 s, 128/peer); 32 handlers/peer", Streams},
      {"pingflood", "1024 control frames behind a stuck write (1 s); 10 s write watchdog", PingFlood},
      {"tinyframes", "memory counted (packed chunks); 16 MiB/connection, 256 MiB/host", TinyFrames},
      {"silent", "64 upgrades, 8 per address, 10 s deadline, accept never waits", Silent},
      {"conns", "connections 160 low / 192 high / 256 cap, 20 s grace", Conns},
      {"providers", "500000 records, 100000/peer, evict heaviest peer's farthest", Providers},
      {"churn", "peerstore: 30 min after disconnect, 4096 peers", Churn},
      {"refused", "log: 10 lines per kind, then 1/s, with a suppressed count", Refused},
      {"burst", "4 shared read buffers; spare threads end 2 s after a burst", Burst},
      {"writes", "stream write 30 s without window; connection write 10 s", Writes},
  };
  // Run makes a new pair of hosts for each entry, so one attack's peers and records don't weigh on
  // the next. No hooks are passed, which keeps the default limits.
  for (const auto& a : attacks) {
    if (!only.empty() && only != a.name) continue;
    Run(a.name, a.bound, a.fn);
  }
  std::printf("\n%-11s %-70s %9s %9s %10s %10s\n", "attack", "bound", "rss MiB", "after", "honest ms",
              "attacked");
  for (const auto& r : rows) {
    std::string bound;
    for (const auto& a : attacks) {
      if (r.attack == a.name) bound = a.bound;
    }
    std::printf("%-11s %-70s %9ld %9ld %10.2f %10.2f\n  %s\n", r.attack.c_str(), bound.c_str(),
                r.rssBefore, r.rssAfter, r.honestMs, r.honestAttackMs, r.note.c_str());
  }
  return 0;
}
