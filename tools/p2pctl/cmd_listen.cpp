// p2pctl listen: a host that serves the test protocols until a signal.
#include "crypto/hash.h"
#include "p2p/relay/relay_service.h"
#include "p2pctl/commands.h"
#include "p2pctl/common.h"
#include "util/hex.h"

namespace lodestash::p2pctl {

namespace {

// Checked after each read that leaves the value incomplete, so the buffer can reach 65,536 + 4,096
// = 69,632 bytes before a request is refused.
constexpr size_t kMaxRequest = 64 * 1024;

// Reads one JSON value from the stream (the request of a stat exchange).
util::Status ReadOneJson(const util::Context& ctx, p2p::Stream& s) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    auto n = s.Read(ctx, std::span<uint8_t>(reinterpret_cast<uint8_t*>(tmp), sizeof tmp));
    // The end of the stream isn't a failure yet, because the bytes already buffered may form a
    // whole value. Other read errors end the exchange.
    if (!n && !util::Is(n.error(), p2p::ErrEndOfStream)) return n.error();
    bool eof = !n;
    if (n) buf.append(tmp, *n);
    // The scanner is told about the end of input, because a bare number such as 12 could still
    // grow while more bytes may follow.
    auto end = json::FindValueEnd(buf, eof);
    if (end.ok())
      return json::Parse(buf.substr(0, *end)).ok() ? util::Ok()
                                                   : util::Error::New("invalid JSON request");
    if (!util::Is(end.error(), json::ErrIncomplete)) return end.error();
    if (eof) return util::Error::New("request ended before a JSON value");
    if (buf.size() > kMaxRequest) return util::Error::New("request too large");
  }
}

// Answers after one JSON value instead of waiting for the end of the stream, so a client that
// keeps its write side open gets a reply too. The request's content has no effect on the fixed
// answer. The 30 seconds cover reading and writing together.
void ServeStat(const util::Context& life, p2p::StreamPtr s) {
  auto [ctx, cancel] = util::WithTimeout(life, std::chrono::seconds(30));
  if (!ReadOneJson(ctx, *s)) {
    s->Reset();
    return;
  }
  auto st =
      s->Write(ctx, AsBytes(R"({"provider":false,"capacity_bytes":0,"used_bytes":0,"free_bytes":0})"
                            "\n"));
  if (!st)
    s->Reset();
  else
    s->Close();
}

// Reads to the end; answers the byte count and, with `hash`, the SHA-256.
void ServeSink(const util::Context& life, p2p::StreamPtr s, bool hash) {
  auto [ctx, cancel] = util::WithTimeout(life, std::chrono::minutes(10));
  crypto::Sha256Hasher h;
  // One 256 KiB buffer is reused for every read, so memory use doesn't grow with the size of the
  // transfer.
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = s->Read(ctx, buf);
    if (!n) {
      if (util::Is(n.error(), p2p::ErrEndOfStream)) break;  // the sender is done
      s->Reset();
      return;
    }
    total += *n;
    // Only the first *n bytes are new; the rest of the buffer may hold data from an earlier read.
    if (hash) h.Update(ByteView(buf.data(), *n));
  }
  json::Writer w;
  w.BeginObject().Key("received").Uint(total);
  // The digest is left out for the bench protocol, so 16 KiB gives {"received":16384} there and an
  // extra sha256 key on the hashing protocol.
  if (hash) w.Key("sha256").String(util::HexEncode(h.Finish()));
  w.EndObject();
  if (!s->Write(ctx, AsBytes(w.str())))
    s->Reset();
  else
    s->Close();
}

}  // namespace

// The prefix separates two uses of the same event: "peer:" gives "peer:connected" for the standing
// subscription, while RunIdentify passes an empty one for the peer it waits for.
void EmitPeerEvent(p2p::Host& h, const p2p::PeerEvent& ev, const char* prefix) {
  json::Writer w;
  w.BeginObject();
  switch (ev.kind) {
    case p2p::PeerEvent::Kind::Connected:
      w.Key("event").String(std::string(prefix) + "connected");
      break;
    case p2p::PeerEvent::Kind::Identified:
      w.Key("event").String(std::string(prefix) + "identified");
      break;
    case p2p::PeerEvent::Kind::Disconnected:
      w.Key("event").String(std::string(prefix) + "disconnected");
      break;
  }
  w.Key("peerId").String(ev.peer.ToString());
  w.Key("remoteAddr").String(ev.remoteAddr);
  w.Key("connKind").String(p2p::ConnKindName(ev.connKind));
  w.Key("limited").Bool(ev.limited);
  // These fields are added for Identified only. The protocols come from the event itself, the
  // addresses and versions from the host's peerstore.
  if (ev.kind == p2p::PeerEvent::Kind::Identified) {
    w.Key("protocols").BeginArray();
    for (const auto& p : ev.protocols) w.String(p);
    w.EndArray();
    w.Key("addrs").BeginArray();
    for (const auto& a : h.peerstore().Addrs(ev.peer)) w.String(a.ToString());
    w.EndArray();
    w.Key("agentVersion").String(h.peerstore().AgentVersion(ev.peer));
    w.Key("protocolVersion").String(h.peerstore().ProtocolVersion(ev.peer));
  }
  w.EndObject();
  Emit(w);
}

void EmitListening(p2p::Host& host) {
  json::Writer w;
  w.BeginObject().Key("event").String("listening").Key("peerId").String(host.ID().ToString());
  w.Key("addrs").BeginArray();
  // Lists what the host reports rather than the flag values, which may be just port 0.
  for (const auto& a : host.Addrs()) w.String(a.ToString());
  w.EndArray().EndObject();
  Emit(w);
}

void ServeTestProtocols(p2p::Host& host) {
  host.SetStreamHandler(kStatProtocol, ServeStat);
  host.SetStreamHandler(kBenchProtocol, [](const util::Context& ctx, p2p::StreamPtr s) {
    ServeSink(ctx, std::move(s), false);
  });
  host.SetStreamHandler(kSha256Protocol, [](const util::Context& ctx, p2p::StreamPtr s) {
    ServeSink(ctx, std::move(s), true);
  });
  // The subscription keeps a plain pointer, so the host has to outlive the callbacks.
  p2p::Host* h = &host;
  host.SubscribePeerEvents([h](const p2p::PeerEvent& ev) { EmitPeerEvent(*h, ev, "peer:"); });
}

int RunListen(const std::vector<std::string>& args) {
  util::FlagSet fs("listen");
  auto* port = fs.Int("port", 0, "TCP `port` to listen on (0 picks a free one)");
  auto* relays =
      fs.String("relay", "", "hold a reservation with each relay `ADDR,...` (/ip4/.../p2p/<id>)");
  auto* relayService = fs.Bool("relay-service", false, "serve as a relay for others");
  auto* limitBytes = fs.Int("relay-limit-bytes", 0,
                            "with --relay-service: bytes each relayed connection may carry in "
                            "each direction (0: the default, 128 KiB)");
  auto* limitSeconds = fs.Int("relay-limit-seconds", 0,
                              "with --relay-service: seconds each relayed connection may last "
                              "(0: the default, 120)");
  IdentityFlags id(fs);
  ListenDiscovery discovery(fs);
  ListenNat autonat(fs);
  auto pos = ParseArgs(fs, args, 0);
  if (!pos) return 2;
  NatOptions nat;
  std::string_view list = *relays;
  // Takes one address off the front per round. Without a comma, find returns npos, substr takes
  // all that is left and the list becomes empty. Empty items are skipped, so "A,,B" yields A and
  // B.
  while (!list.empty()) {
    auto comma = list.find(',');
    auto one = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (one.empty()) continue;
    auto info = ParsePeerAddr(std::string(one));
    if (!info) return Fail(util::Wrapf(info.error(), "--relay"));
    nat.relays.push_back(std::move(*info));
  }
  nat.relayService = *relayService;
  // The upper bound on seconds is there because the value is narrowed to 32 bits below.
  if (*limitBytes < 0 || *limitSeconds < 0 || *limitSeconds > UINT32_MAX) {
    return Fail(util::Error::New("--relay-limit-bytes and --relay-limit-seconds must be >= 0"));
  }
  nat.relayLimit.dataBytes = static_cast<uint64_t>(*limitBytes);
  nat.relayLimit.durationSeconds = static_cast<uint32_t>(*limitSeconds);
  // MakeHost replaces the relay's whole limit as soon as either half is non-zero, so the half left
  // at 0 must be filled in with its default first. For example, --relay-limit-bytes 65536 alone
  // keeps 65536 and takes the default duration. With both at 0 nothing is replaced.
  if (nat.relayLimit.dataBytes != 0 && nat.relayLimit.durationSeconds == 0) {
    nat.relayLimit.durationSeconds = p2p::relay::RelayResources{}.limit.durationSeconds;
  }
  if (nat.relayLimit.durationSeconds != 0 && nat.relayLimit.dataBytes == 0) {
    nat.relayLimit.dataBytes = p2p::relay::RelayResources{}.limit.dataBytes;
  }
  auto host = MakeHost(id, "0.0.0.0", static_cast<int>(*port), nat);
  if (!host) return Fail(host.error());
  // Handlers are in place before discovery starts and before the listening event, so a script that
  // waits for that line can dial at once.
  ServeTestProtocols(**host);
  if (auto st = discovery.Start(**host); !st) return Fail(st.error());
  if (auto st = autonat.Start(**host, LogEvents()); !st) return Fail(st.error());
  EmitListening(**host);
  WaitForSignal();
  // Both helpers work on the host, so they are stopped before it closes.
  autonat.Stop();
  discovery.Stop();
  (*host)->Close();
  return 0;
}

}  // namespace lodestash::p2pctl
