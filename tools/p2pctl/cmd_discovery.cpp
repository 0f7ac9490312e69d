// p2pctl's discovery commands: provide / findprovs on the DHT, mdns, and the
// --dht and --rendezvous options of listen.
#include <openssl/sha.h>

#include <thread>

#include "p2p/kad/dht.h"
#include "p2p/discovery/mdns.h"
#include "p2p/discovery/rendezvous.h"
#include "p2pctl/commands.h"
#include "p2pctl/common.h"

namespace lodestash::p2pctl {

namespace {

using namespace std::chrono_literals;

// A CID as given, or for any other text the CIDv1 (raw) of its SHA-256.
p2p::Cid KeyOf(const std::string& text) {
  // Equal text yields an equal key, which is how findprovs can look up what provide announced
  // under a plain word.
  if (auto c = p2p::Cid::Parse(text)) return *c;
  return p2p::Cid::RawSha256(AsBytes(text));
}

// Logs go to stderr so that stdout carries nothing but JSON events. The explicit length is needed
// because a string_view need not end in a null byte.
util::Log StderrLog() {
  return util::Log([](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); });
}

// Connects to each bootstrap address and waits until the DHT has a peer.
util::Status Bootstrap(const util::Context& ctx, p2p::Host& host, p2p::DHT& dht,
                       const std::vector<std::string>& addrs) {
  size_t ok = 0;
  for (const auto& a : addrs) {
    auto info = ParsePeerAddr(a);
    // A malformed address ends the command, while an unreachable peer is only reported and
    // skipped. With three addresses and one reachable, bootstrap goes on.
    if (!info) return info.error();
    auto st = host.Connect(ctx, *info);
    if (st) ++ok;
    else std::fprintf(stderr, "connect %s: %s\n", a.c_str(), st.error().Message().c_str());
  }
  if (!addrs.empty() && ok == 0) return util::Error::New("no bootstrap peer reachable");
  // The table fills once identify has listed the DHT protocol.
  while (dht.RoutingTable().Size() == 0) {
    if (!ctx.SleepFor(20ms)) return util::Error::New("no DHT peer among the bootstrap peers");
  }
  dht.RefreshNow(ctx);
  return util::Ok();
}

// Members are destroyed in reverse order, so the DHT goes before the host it was started on. Keep
// host declared first.
struct DhtSetup {
  std::unique_ptr<p2p::Host> host;
  std::unique_ptr<p2p::DHT> dht;
};

util::Result<DhtSetup> StartDhtHost(const IdentityFlags& id, int port,
                                    const std::vector<std::string>& bootstrap) {
  DhtSetup s;
  LS_TRY(s.host, MakeHost(id, "0.0.0.0", port));
  LS_TRY(s.dht, p2p::StartDHT(util::Context::Background(), *s.host, StderrLog()));
  // The 30 seconds bound the bootstrap only. The DHT was started on the background context, so
  // cancelling this one leaves it running.
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 30s);
  auto st = Bootstrap(ctx, *s.host, *s.dht, bootstrap);
  cancel();
  if (!st) return st.error();
  return s;
}

// Handed to FindProviders as its callback, so each provider it reports becomes a line of its own,
// separate from the closing findprovs:done event.
void EmitProvider(const p2p::AddrInfo& info) {
  json::Writer w;
  w.BeginObject().Key("event").String("provider").Key("peerId").String(info.id.ToString());
  w.Key("addrs").BeginArray();
  for (const auto& a : info.addrs) w.String(a.ToString());
  w.EndArray().EndObject();
  Emit(w);
}

}  // namespace

int RunProvide(const std::vector<std::string>& args) {
  util::FlagSet fs("provide");
  auto* port = fs.Int("port", 0, "TCP `port` to listen on (0 picks a free one)");
  IdentityFlags id(fs);
  // The key is taken from args[0] before any flag is parsed, so it has to come first, as in
  // "provide KEY --port 4001 ADDR". What remains after the flags is the bootstrap list.
  if (args.empty()) return 2;
  // KEY [flags] BOOTSTRAP...
  if (!fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) return 2;
  std::vector<std::string> bootstrap = fs.Args();
  p2p::Cid key = KeyOf(args[0]);
  auto s = StartDhtHost(id, static_cast<int>(*port), bootstrap);
  if (!s) return Fail(s.error());
  EmitListening(*s->host);
  // A fresh 60 second budget, so time spent on bootstrapping doesn't shorten the announcement.
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 60s);
  auto st = s->dht->Provide(ctx, key);
  cancel();
  if (!st) return Fail(st.error());
  json::Writer w;
  w.BeginObject().Key("event").String("provided").Key("cid").String(key.ToString()).EndObject();
  Emit(w);
  WaitForSignal();  // keep answering DHT requests
  // The DHT is closed first because it works through the host.
  s->dht->Close();
  s->host->Close();
  return 0;
}

int RunFindProvs(const std::vector<std::string>& args) {
  util::FlagSet fs("findprovs");
  auto* count = fs.Int("count", 20, "most providers to report");
  auto* timeoutMs = fs.Int("timeout-ms", 15000, "search deadline in milliseconds");
  IdentityFlags id(fs);
  if (args.empty()) return 2;
  // KEY [flags] BOOTSTRAP...
  if (!fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) return 2;
  std::vector<std::string> bootstrap = fs.Args();
  p2p::Cid key = KeyOf(args[0]);
  auto s = StartDhtHost(id, 0, bootstrap);
  if (!s) return Fail(s.error());
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(),
                                         std::chrono::milliseconds(*timeoutMs));
  // The search is limited by both --count and --timeout-ms. Finding nothing isn't an error: the
  // done event then reports count 0 and the exit code is still 0.
  auto found = s->dht->FindProviders(ctx, key, static_cast<size_t>(*count), EmitProvider);
  cancel();
  json::Writer w;
  w.BeginObject().Key("event").String("findprovs:done").Key("count").Uint(found.size()).EndObject();
  Emit(w);
  s->dht->Close();
  s->host->Close();
  return 0;
}

int RunMdns(const std::vector<std::string>& args) {
  util::FlagSet fs("mdns");
  auto* port = fs.Int("port", 0, "TCP `port` to listen on (0 picks a free one)");
  IdentityFlags id(fs);
  auto pos = ParseArgs(fs, args, 0);
  if (!pos) return 2;
  auto host = MakeHost(id, "0.0.0.0", static_cast<int>(*port));
  if (!host) return Fail(host.error());
  p2p::Host* h = host->get();
  // Subscribed before mDNS starts, so the first peers aren't missed. The event is printed when a
  // connection comes up, not when a peer is merely seen on the network.
  h->SubscribePeerEvents([h](const p2p::PeerEvent& ev) {
    if (ev.kind != p2p::PeerEvent::Kind::Connected) return;
    json::Writer w;
    w.BeginObject().Key("event").String("peer:discovery").Key("peerId").String(ev.peer.ToString());
    w.EndObject();
    Emit(w);
  });
  auto m = p2p::StartMDNS(*h, StderrLog());
  if (!m) return Fail(m.error());
  EmitListening(*h);
  WaitForSignal();
  (*m)->Close();
  h->Close();
  return 0;
}

// Holds all that Start creates, so that destroying it is the whole shutdown.
struct ListenDiscovery::State {
  std::unique_ptr<p2p::DHT> dht;
  std::pair<util::Context, util::CancelFunc> life = util::WithCancel(util::Context::Background());
  std::thread rendezvous;
  ~State() {
    // Cancelling must come before the join, since the rendezvous thread runs on this context and
    // the join waits for it to return. The joinable check covers runs without --rendezvous, where
    // no thread was started.
    life.second();
    if (rendezvous.joinable()) rendezvous.join();
    if (dht) dht->Close();
  }
};

ListenDiscovery::ListenDiscovery(util::FlagSet& fs)
    : rendezvousDir_(fs.String("rendezvous", "", "rendezvous `dir` shared with other hosts")),
      dht_(fs.Bool("dht", false, "run the DHT (server mode)")) {}

// Defined here rather than in the header because unique_ptr needs the complete State type to
// delete it.
ListenDiscovery::~ListenDiscovery() = default;

util::Status ListenDiscovery::Start(p2p::Host& host) {
  state_ = std::make_unique<State>();
  if (*dht_) {
    LS_TRY(state_->dht, p2p::StartDHT(state_->life.first, host, StderrLog()));
  }
  if (!rendezvousDir_->empty()) {
    std::string dir = *rendezvousDir_;
    // The thread gets its own copies of the directory and the context but only a reference to the
    // host, so Stop has to run while the host still exists.
    state_->rendezvous = std::thread([&host, dir, life = state_->life.first] {
      auto st = p2p::RendezvousDiscovery(life, host, dir, 5s, StderrLog());
      if (!st) std::fprintf(stderr, "rendezvous discovery stopped: %s\n", st.error().Message().c_str());
    });
  }
  return util::Ok();
}

// Resetting runs ~State, which cancels, joins and closes the DHT. A second call finds a null
// pointer and does nothing.
void ListenDiscovery::Stop() { state_.reset(); }

}  // namespace lodestash::p2pctl
