/*
 * Turns command-line flags into a running host and prints results as one JSON object per line on
 * stdout. A command registers its flag groups on a FlagSet, calls ParseArgs, and only then reads
 * the flags, since they are pointers that parsing fills in. MakeHost combines the identity key,
 * the security list and the NAT options, and wires host callbacks to event output. Those
 * callbacks, the log sink and Fail all print through Emit, whose single mutex keeps lines from
 * different threads apart.
 */
#include "p2pctl/common.h"

#include <openssl/rand.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "p2p/core/keys.h"
#include "p2p/stack/stack.h"
#include "util/hex.h"

namespace lodestash::p2pctl {

namespace {
// Guards stdout for the length of one whole line.
std::mutex outMu;
}

void Emit(json::Writer& w) {
  std::lock_guard lock(outMu);
  std::fwrite(w.str().data(), 1, w.str().size(), stdout);
  std::fputc('\n', stdout);
  // Flushed after each line so that a program reading through a pipe sees the event at once.
  std::fflush(stdout);
}

// Returns 1 so a command can print and exit in one step with "return Fail(...)".
int Fail(const util::Error& err) {
  json::Writer w;
  w.BeginObject().Key("event").String("error").Key("message").String(err.Message()).EndObject();
  Emit(w);
  return 1;
}

IdentityFlags::IdentityFlags(util::FlagSet& fs)
    : seed(fs.String("seed", "", "32-byte Ed25519 seed as hex")),
      keyFile(fs.String("key", "", "identity key `file` (libp2p private key encoding)")),
      security(fs.String("security", "noise,tls",
                         "security protocols in preference order, comma-separated: noise, tls")) {}

util::Result<std::vector<std::string>> IdentityFlags::Security() const {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= lets an empty last name be examined and rejected: "noise," has size 6, and the second
  // round starts at 6. For "noise,tls", of size 9, the rounds start at 0 and 6, then 10 ends the
  // loop. The given order is kept, as it expresses preference.
  while (start <= security->size()) {
    size_t end = security->find(',', start);
    if (end == std::string::npos) end = security->size();
    std::string name = security->substr(start, end - start);
    if (name == "noise")
      out.push_back("/noise");
    else if (name == "tls")
      out.push_back("/tls/1.0.0");
    else
      return util::Errorf("--security: unknown protocol \"{}\" (noise, tls)", name);
    start = end + 1;
  }
  return out;
}

util::Result<Bytes> IdentityFlags::Key() const {
  if (!seed->empty() && !keyFile->empty())
    return util::Error::New("give --seed or --key, not both");
  if (!seed->empty()) {
    auto s = util::HexDecode(*seed);
    // 64 hex characters decode to the 32 bytes that an Ed25519 seed needs.
    if (!s || s->size() != 32) return util::Error::New("--seed must be 64 hex characters");
    return p2p::Ed25519PrivateFromSeed(*s);
  }
  if (!keyFile->empty()) {
    std::ifstream in(*keyFile, std::ios::binary);
    if (!in) return util::Errorf("read key file {}: cannot open", *keyFile);
    Bytes data((std::istreambuf_iterator<char>(in)), {});
    auto key = p2p::UnmarshalEd25519PrivateKey(data);
    if (!key) return util::Wrapf(key.error(), "read key file {}", *keyFile);
    return *key;
  }
  // With neither flag set, the seed is random, so every run gets a new peer ID. RAND_bytes returns
  // 1 on success, and anything else must not be used as a key.
  Bytes s(32);
  if (RAND_bytes(s.data(), 32) != 1) return util::Error::New("no random bytes");
  return p2p::Ed25519PrivateFromSeed(s);
}

util::Log LogEvents() {
  return util::Log([](std::string_view line) {
    json::Writer w;
    w.BeginObject().Key("event").String("log").Key("message").String(line).EndObject();
    Emit(w);
  });
}

util::Result<std::unique_ptr<p2p::Host>> MakeHost(const IdentityFlags& id, std::string ip, int port,
                                                  const NatOptions& nat) {
  // The key and the security list are checked before the host is created, so a bad flag fails
  // without opening a socket.
  LS_TRY(auto key, id.Key());
  p2p::HostOptions opts;
  LS_TRY(opts.security, id.Security());
  opts.identityKey = key;
  opts.listenIp = std::move(ip);
  opts.port = port;
  opts.staticRelays = nat.relays;
  opts.log = LogEvents();
  // Copied now because opts is moved into Create on the next line, while the NAT setup still needs
  // the log.
  util::Log log = opts.log;
  LS_TRY(auto host, p2p::Host::Create(std::move(opts)));
  p2p::NatTraversalOptions nt;
  // AutoNAT only with `listen --autonat`, port mapping only with `listen
  // --port-map`, and the relay service only when asked.
  nt.autonat = false;
  nt.portMapping = false;
  // With both limits at 0 the relay keeps its own defaults. Otherwise both are replaced together,
  // so callers have to pass a complete pair.
  if (nat.relayLimit.durationSeconds != 0 || nat.relayLimit.dataBytes != 0) {
    nt.relayResources.limit = nat.relayLimit;
  }
  nt.onReservations = [](const std::vector<p2p::Multiaddr>& addrs) {
    if (addrs.empty()) return;
    json::Writer w;
    w.BeginObject().Key("event").String("reserved").Key("addrs").BeginArray();
    for (const auto& a : addrs) w.String(a.ToString());
    w.EndArray().EndObject();
    Emit(w);
  };
  // When each peer's first relayed connection came up, so the direct event
  // can say how long the hole punch took. One entry per peer reached by a
  // relay; a tool run meets few.
  struct RelayedSince {
    std::mutex mu;
    std::map<p2p::PeerId, std::chrono::steady_clock::time_point> at;
  };
  // Shared by two callbacks that live on after this function returns, so each holds its own
  // reference.
  auto since = std::make_shared<RelayedSince>();
  host->SubscribePeerEvents([since](const p2p::PeerEvent& e) {
    if (e.kind != p2p::PeerEvent::Kind::Connected || e.connKind != p2p::ConnKind::Relayed) return;
    std::lock_guard lock(since->mu);
    // try_emplace keeps an existing entry, so the time counts from the first relayed connection
    // even if more follow.
    since->at.try_emplace(e.peer, std::chrono::steady_clock::now());
  });
  nt.onDirect = [since](const p2p::PeerId& p, const p2p::Multiaddr& a) {
    json::Writer w;
    w.BeginObject().Key("event").String("direct").Key("peerId").String(p.ToString());
    w.Key("addr").String(a.ToString());
    {
      std::lock_guard lock(since->mu);
      // A peer without a recorded relayed connection gets an event without "ms". If found, a
      // direct connection 850 ms after the relayed one reports about 850, and the entry is erased
      // so that a later relayed connection starts a new measurement.
      if (auto it = since->at.find(p); it != since->at.end()) {
        auto took = std::chrono::steady_clock::now() - it->second;
        w.Key("ms").Double(std::chrono::duration<double, std::milli>(took).count());
        since->at.erase(it);
      }
    }
    w.EndObject();
    Emit(w);
  };
  LS_TRY_STATUS(p2p::AttachNatTraversal(*host, key, std::move(nt), log));
  if (nat.relayService) host->SetRelayService(true);
  return host;
}

ClientFlags::ClientFlags(util::FlagSet& fs)
    : allowLimited(
          fs.Bool("allow-limited", false, "open streams on a relay's limited connection too")),
      listenIp(fs.String("listen", "",
                         "`IP` the dialling host listens on (default 127.0.0.1, "
                         "0.0.0.0 for circuit addresses)")) {}

// An explicit --listen wins. Otherwise a single circuit address among the peer's addresses is
// enough to choose all interfaces over loopback.
std::string ClientFlags::ListenIpFor(const p2p::AddrInfo& peer) const {
  if (!listenIp->empty()) return *listenIp;
  for (const auto& a : peer.addrs) {
    if (a.IsCircuit()) return "0.0.0.0";
  }
  return "127.0.0.1";
}

p2p::StreamOptions ClientFlags::Streams() const {
  p2p::StreamOptions o;
  o.allowLimited = *allowLimited;
  return o;
}

util::Result<p2p::AddrInfo> ParsePeerAddr(const std::string& text) {
  LS_TRY(auto info, p2p::AddrInfo::Parse(text));
  // Commands address the peer by its ID after connecting, so an address that lacks one is rejected
  // here.
  if (!info.id.Valid()) return util::Errorf("address {} has no /p2p/<peer id>", text);
  return info;
}

util::Result<std::vector<std::string>> ParseArgs(util::FlagSet& fs,
                                                 const std::vector<std::string>& args,
                                                 size_t positional) {
  std::vector<std::string> pos, rest;
  // The first words without a leading dash fill the positionals, and everything else goes to the
  // flag parser. In "ping ADDR --count 3" the one place is taken by ADDR, so --count and 3 both
  // reach the parser.
  for (const auto& a : args) {
    if (pos.size() < positional && (a.empty() || a[0] != '-'))
      pos.push_back(a);
    else
      rest.push_back(a);
  }
  LS_TRY_STATUS(fs.Parse(rest));
  // Words the parser didn't consume are added back, so surplus arguments are counted and reported
  // instead of being dropped.
  for (const auto& a : fs.Args()) pos.push_back(a);
  if (pos.size() != positional) {
    return util::Errorf("{}: expected {} arguments, got {}", fs.Name(), positional, pos.size());
  }
  return pos;
}

// sigwait needs both signals to be blocked before the call. Threads inherit the mask of their
// creator, so it has to be set before a host starts its threads.
void WaitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

// Picks the nearest rank without interpolating, for p from 0 to 1. With five values, p = 0.5 gives
// 0.5 * 4 + 0.5 = 2.5, so index 2, the median; p = 0.95 gives 4.3, so index 4, the largest. The
// vector is taken by value, so sorting leaves the caller's order alone.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace lodestash::p2pctl
