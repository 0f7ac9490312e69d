/*
 * Turns relayed connections into direct ones by having both peers dial each other at about the
 * same moment. The side that accepted the relayed connection (B) starts from a peer event: a
 * detached thread first dials the peer's public addresses, then exchanges CONNECT and SYNC over
 * the relay and dials. The side that dialled through the relay (A) answers in the stream handler
 * and dials when SYNC arrives. Both roles share one set of active peers, guarded by mu_ and capped
 * in size. Close stops new work, cancels the shared context and waits a bounded time for the
 * threads.
 */
#include "p2p/dcutr/hole_puncher.h"

#include <algorithm>
#include <thread>

#include "util/format.h"

namespace lodestash::p2p::dcutr {

namespace {

// Upper bound on how long Close blocks; threads still running after that are logged and left to
// end on their own.
constexpr util::Duration kCloseWait = std::chrono::seconds(5);
// Addresses we offer in CONNECT.
constexpr size_t kMaxOffered = 8;
// Relayed connections remembered as handled (each is punched at most once).
constexpr size_t kMaxHandled = 256;

// The component count must be exactly two, so a trailing peer ID, a websocket layer or a relay
// circuit disqualifies an address: ip4/tcp passes, ip4/tcp/ws does not.
bool IpTcp(const Multiaddr& a) {
  const auto& c = a.Components();
  return c.size() == 2 && (c[0].code == kProtoIp4 || c[0].code == kProtoIp6) &&
         c[1].code == kProtoTcp;
}

// IPv4 counts the whole 127 block as loopback, IPv6 just the single address ::1.
bool IsLoopback(const Multiaddr& a) {
  const auto& c = a.Components();
  if (c.empty()) return false;
  if (c[0].code == kProtoIp4) return c[0].value[0] == 127;
  if (c[0].code == kProtoIp6) {
    Bytes one(16, 0);
    one[15] = 1;
    return c[0].value == one;
  }
  return false;
}

// Reachable from the internet as far as the address tells: not private,
// shared (CGNAT), loopback, link-local or unspecified.
bool IsPublic(const Multiaddr& a) {
  const auto& c = a.Components();
  if (c.empty()) return false;
  if (c[0].code == kProtoIp4) {
    const auto& v = c[0].value;
    if (v[0] == 0 || v[0] == 10 || v[0] == 127) return false;
    // The mask keeps the upper four bits, which matches 16 to 31: 20 & 0xf0 is 16 and private, 32
    // & 0xf0 is 32 and goes on.
    if (v[0] == 172 && (v[1] & 0xf0) == 16) return false;
    if (v[0] == 192 && v[1] == 168) return false;
    if (v[0] == 169 && v[1] == 254) return false;
    // Second byte 64 to 127: 100 & 0xc0 is 64 and shared, 128 & 0xc0 is 128 and public.
    if (v[0] == 100 && (v[1] & 0xc0) == 64) return false;
    return true;
  }
  if (c[0].code == kProtoIp6) {
    const auto& v = c[0].value;
    if ((v[0] & 0xfe) == 0xfc) return false;                                        // unique local
    if (v[0] == 0xfe && (v[1] & 0xc0) == 0x80) return false;                        // link-local
    return !std::all_of(v.begin(), v.end() - 1, [](uint8_t b) { return b == 0; });  // ::, ::1
  }
  return false;
}

// Keeps the first occurrence in place. Order matters to the callers, which cut their lists at
// kMaxOffered.
void AppendUnique(std::vector<Multiaddr>& out, const Multiaddr& a) {
  if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
}

}  // namespace

// The object must be owned by a shared_ptr, since onPeerEvent calls shared_from_this. The host's
// callbacks hold weak references, so they do not keep it alive by themselves.
std::shared_ptr<HolePuncher> HolePuncher::Attach(Host& host, HolePunchOptions opts, util::Log log,
                                                 DirectCallback onDirect) {
  auto hp = std::make_shared<HolePuncher>(host, opts, std::move(log), std::move(onDirect));
  std::weak_ptr<HolePuncher> weak = hp;
  StreamHandlerOptions o;
  o.waitForData = true;  // B speaks first
  o.idleTimeout = opts.streamTimeout;
  o.maxInFlight = opts.maxConcurrent;
  // One punch per peer at a time is enforced (and logged) by the handler;
  // the budget leaves room for a stream that is just ending.
  o.maxInFlightPerPeer = 2;
  host.SetStreamHandler(
      kProtocol,
      [weak](const util::Context& life, StreamPtr s) {
        // The locked pointer keeps the object alive until serve returns.
        if (auto self = weak.lock()) {
          self->serve(life, std::move(s));
        } else {
          s->Reset();
        }
      },
      o);
  uint64_t sub = host.SubscribePeerEvents([weak](const PeerEvent& ev) {
    if (auto self = weak.lock()) self->onPeerEvent(ev);
  });
  {
    // Close reads subscription_ under the same mutex.
    std::lock_guard lock(hp->mu_);
    hp->subscription_ = sub;
  }
  host.AddService(hp);
  return hp;
}

HolePuncher::HolePuncher(Host& host, HolePunchOptions opts, util::Log log, DirectCallback onDirect)
    : host_(host),
      opts_(opts),
      limited_(log),
      log_(std::move(log)),
      onDirect_(std::move(onDirect)) {
  // Parent of every context used here, so one cancel ends all waiting dials, reads and sleeps.
  std::tie(ctx_, cancel_) = util::WithCancel(util::Context::Background());
}

HolePuncher::~HolePuncher() { cancel_(); }

// closed_ is set first, so enter refuses new punches while the rest is torn down. The host is
// called with mu_ released, because the callbacks being removed take it too. A second call returns
// at once, without waiting for the first to finish.
void HolePuncher::Close() {
  uint64_t sub;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    sub = subscription_;
  }
  host_.UnsubscribePeerEvents(sub);
  host_.RemoveStreamHandler(kProtocol);
  cancel_();
  std::unique_lock lock(mu_);
  // Counts only the threads started by onPeerEvent; serve runs on the host's handler and is not
  // waited for here.
  if (!cv_.wait_for(lock, kCloseWait, [&] { return threads_ == 0; })) {
    limited_("close", "dcutr: {} hole punches still ending after {}", threads_,
             util::FormatDuration(kCloseWait));
  }
}

// Claims the peer for one punch, whichever role this side plays. Each true result must be matched
// by one leave, or the peer stays blocked and a slot of maxConcurrent is lost.
bool HolePuncher::enter(const PeerId& peer) {
  std::lock_guard lock(mu_);
  if (closed_ || active_.count(peer) || active_.size() >= opts_.maxConcurrent) return false;
  active_.insert(peer);
  return true;
}

void HolePuncher::leave(const PeerId& peer) {
  std::lock_guard lock(mu_);
  active_.erase(peer);
}

// Collects observed, then mapped, then listen addresses, and this order decides what survives the
// cut. With 3 observed, 2 mapped and 6 listen addresses, all distinct and usable, the last 3
// listen addresses are dropped.
std::vector<Multiaddr> HolePuncher::ourAddrs() const {
  auto& am = host_.addrManager();
  std::vector<Multiaddr> all;
  for (const auto& a : am.ObservedAddrs(1)) AppendUnique(all, a);
  for (const auto& a : am.MappedAddrs()) AppendUnique(all, a.WithoutPeerId());
  for (const auto& a : am.ListenAddrs()) AppendUnique(all, a);
  all.erase(std::remove_if(all.begin(), all.end(), [](const Multiaddr& a) { return !IpTcp(a); }),
            all.end());
  // Loopback is dropped only if something else remains, so a host that listens on loopback alone
  // can still punch with a peer on the same machine.
  if (std::any_of(all.begin(), all.end(), [](const Multiaddr& a) { return !IsLoopback(a); })) {
    all.erase(std::remove_if(all.begin(), all.end(), IsLoopback), all.end());
  }
  if (all.size() > kMaxOffered) all.resize(kMaxOffered);
  return all;
}

// Filters what the peer sent before anything is dialled. The peer ID is stripped first, because
// IpTcp would refuse the extra component and duplicates would not compare equal.
std::vector<Multiaddr> HolePuncher::usable(const std::vector<Multiaddr>& theirs) const {
  auto mine = host_.addrManager().ListenAddrs();
  std::vector<Multiaddr> out;
  for (const auto& t : theirs) {
    Multiaddr a = t.WithoutPeerId();
    if (!IpTcp(a)) continue;  // circuit and other transports' addresses
    if (std::find(mine.begin(), mine.end(), a) != mine.end()) continue;  // never ourselves
    AppendUnique(out, a);
    if (out.size() >= kMaxOffered) break;
  }
  return out;
}

// Looks for a live connection that is not relayed, instead of relying on the dial's result, and
// reports the first one found. False means there is none.
bool HolePuncher::reportDirect(const PeerId& peer, const char* how) {
  for (const auto& c : host_.Peers()) {
    if (!(c.peer == peer) || c.kind == ConnKind::Relayed) continue;
    log_("dcutr: direct connection to {} at {} ({})", peer, c.remoteAddr, how);
    if (onDirect_) {
      auto addr = Multiaddr::Parse(c.remoteAddr);
      // The callback still runs when the address text does not parse; it then gets an empty
      // Multiaddr. No lock is held here.
      onDirect_(peer, addr.ok() ? *addr : Multiaddr());
    }
    return true;
  }
  return false;
}

void HolePuncher::onPeerEvent(const PeerEvent& ev) {
  // B's side starts as soon as an inbound relayed connection is up: at its
  // Connected event, or (when the peer was connected already) at identify.
  if (ev.kind == PeerEvent::Kind::Disconnected || ev.connKind != ConnKind::Relayed || ev.outbound) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (std::find(handled_.begin(), handled_.end(), ev.connId) != handled_.end()) return;
    // Recorded before the checks below, so a connection turned away as busy is not tried again at
    // its later identify event.
    handled_.push_back(ev.connId);
    // The oldest entry goes first: adding a 257th forgets the first.
    if (handled_.size() > kMaxHandled) handled_.pop_front();
  }
  if (host_.ConnectednessTo(ev.peer) == Connectedness::Connected) {
    for (const auto& c : host_.Peers()) {
      if (c.peer == ev.peer && c.kind != ConnKind::Relayed) return;  // direct already
    }
  }
  if (!enter(ev.peer)) {
    limited_("busy", "dcutr: not upgrading the relayed connection of {} now", ev.peer);
    return;
  }
  {
    // Counted before the thread starts, so its decrement cannot come ahead of the increment.
    std::lock_guard lock(mu_);
    ++threads_;
  }
  // The thread is detached, so this strong reference is what keeps the object alive while it runs.
  auto self = shared_from_this();
  PeerId peer = ev.peer;
  try {
    std::thread([self, peer] {
      self->initiate(peer);
      // leave locks mu_ itself, so it must come before the lock taken for the counter.
      self->leave(peer);
      std::lock_guard lock(self->mu_);
      --self->threads_;
      self->cv_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread exists to clean up after itself, so both the claim from enter and the count are
    // undone here.
    limited_("thread", "dcutr: start a hole punch: {}", e.what());
    leave(peer);
    std::lock_guard lock(mu_);
    --threads_;
    cv_.notify_all();
  }
}

void HolePuncher::initiate(const PeerId& peer) {
  // A peer that names public addresses may simply be dialled.
  std::vector<Multiaddr> pub;
  for (const auto& a : host_.peerstore().Addrs(peer)) {
    if (IpTcp(a) && IsPublic(a)) pub.push_back(a);
  }
  if (!pub.empty()) {
    auto [ctx, cancel] = util::WithTimeout(ctx_, opts_.directDialTimeout);
    ConnectOptions direct;
    // The relayed connection is still up, so a direct one has to be asked for explicitly.
    direct.forceDirect = true;
    if (host_.Connect(ctx, AddrInfo{peer, pub}, direct).ok()) {
      reportDirect(peer, "direct dial");
      return;
    }
  }
  for (size_t i = 1; i <= opts_.attempts && !ctx_.Done(); ++i) {
    auto [ctx, cancel] = util::WithTimeout(ctx_, opts_.streamTimeout);
    auto r = attemptAsB(ctx, peer);
    // A successful dial counts only once a direct connection is seen; otherwise the next attempt
    // follows.
    if (r.ok() && *r && reportDirect(peer, "hole punch")) return;
    if (!r.ok()) {
      // Errors caused by shutdown are expected and not logged.
      if (ctx_.Done()) return;
      limited_("attempt", "dcutr: hole punch {} of {} with {}: {}", i, opts_.attempts, peer,
               r.error());
      // Without the relayed connection there is nothing to punch over.
      if (host_.ConnectednessTo(peer) == Connectedness::NotConnected) return;
    }
  }
}

// One round of B's role on a fresh stream: send CONNECT, time the reply, send SYNC, wait half the
// round trip, dial. True means the dial succeeded. Faults in the exchange reset the stream, so
// that A does not wait for the rest.
util::Result<bool> HolePuncher::attemptAsB(const util::Context& ctx, const PeerId& peer) {
  StreamOptions onRelayed;
  // The exchange has to run over the existing relayed connection, even a limited one, and must not
  // trigger a dial of its own.
  onRelayed.allowLimited = true;
  onRelayed.noDial = true;
  LS_TRY(auto s, host_.NewStream(ctx, peer, kProtocol, onRelayed));
  auto ours = ourAddrs();
  if (ours.empty()) {
    s->Reset();
    return util::Error::New("no address of ours to offer");
  }
  if (auto st = WriteHolePunch(ctx, *s, HolePunch{HolePunch::Type::Connect, ours}); !st) {
    s->Reset();
    return st.error();
  }
  // Taken after CONNECT is written, so the measured time also includes A's work on its reply.
  auto sent = util::Clock::now();
  auto resp = ReadHolePunch(ctx, *s);
  if (!resp || resp->type != HolePunch::Type::Connect) {
    s->Reset();
    return resp ? util::Error::New("expected CONNECT") : resp.error();
  }
  // If this gives 80 ms, the sleep below lasts 40 ms, about what SYNC needs to reach A.
  auto rtt = util::Clock::now() - sent;
  if (auto st = WriteHolePunch(ctx, *s, HolePunch{HolePunch::Type::Sync, {}}); !st) {
    s->Reset();
    return st.error();
  }
  s->Close();
  auto theirs = usable(resp->addrs);
  if (theirs.empty()) return util::Error::New("the peer offered no usable address");
  // Our SYN leaves when A's does: A dials as SYNC arrives, half a round trip
  // from now.
  if (!ctx.SleepFor(rtt / 2)) return *ctx.Err();
  ConnectOptions punch;
  // Both sides dial, so neither can take its role from who connected. The flag settles it and must
  // be the opposite of the one in serve.
  punch.holePunchInitiator = false;
  LS_TRY_STATUS(host_.Connect(ctx, AddrInfo{peer, theirs}, punch));
  return true;
}

// A's role: answer CONNECT with our own addresses, wait for SYNC, then dial at once. The stream
// must run on a relayed connection this side dialled, the mirror image of the inbound test in
// onPeerEvent.
void HolePuncher::serve(const util::Context& life, StreamPtr s) {
  const PeerId peer = s->RemotePeer();
  auto stat = s->ConnStat();
  // Only the peer we reached through a relay punches with us, over that
  // relayed connection.
  if (!stat.relayed || !stat.outbound) {
    limited_("refused", "dcutr: refusing a hole punch from {} outside our relayed connection",
             peer);
    return s->Reset();
  }
  if (!enter(peer)) {
    limited_("busy", "dcutr: refusing a hole punch from {}: busy", peer);
    return s->Reset();
  }
  // Ends when either the handler's context or this object's does. The timeout below is added on
  // top and covers the exchange and the dial together.
  util::LinkedContext linked(life, ctx_);
  auto [ctx, cancel] = util::WithTimeout(linked.Get(), opts_.streamTimeout);
  // The exchange; on a fault the peer is let go before its stream is reset,
  // so it may start again as soon as it sees the reset.
  auto theirs = [&, &ctx = ctx]() -> std::optional<std::vector<Multiaddr>> {
    auto req = ReadHolePunch(ctx, *s);
    if (!req || req->type != HolePunch::Type::Connect) {
      limited_("malformed", "dcutr: bad CONNECT from {}: {}", peer,
               req ? util::Error::New("not a CONNECT") : req.error());
      return std::nullopt;
    }
    if (!WriteHolePunch(ctx, *s, HolePunch{HolePunch::Type::Connect, ourAddrs()})) {
      return std::nullopt;
    }
    auto sync = ReadHolePunch(ctx, *s);
    if (!sync || sync->type != HolePunch::Type::Sync) {
      limited_("malformed", "dcutr: bad SYNC from {}: {}", peer,
               sync ? util::Error::New("not a SYNC") : sync.error());
      return std::nullopt;
    }
    // The addresses come from CONNECT; any sent along with SYNC are ignored.
    return usable(req->addrs);
  }();
  if (!theirs) {
    leave(peer);
    return s->Reset();
  }
  s->Close();
  // Declared after the fault path, which has already called leave, so the claim is released
  // exactly once on every way out.
  struct Leave {
    HolePuncher* hp;
    PeerId p;
    ~Leave() { hp->leave(p); }
  } leaveAtEnd{this, peer};
  if (theirs->empty()) {
    limited_("no-addrs", "dcutr: {} offered no usable address", peer);
    return;
  }
  // No delay here: B has already allowed for the time SYNC spent on the way.
  ConnectOptions punch;
  punch.holePunchInitiator = true;
  auto st = host_.Connect(ctx, AddrInfo{peer, *theirs}, punch);
  if (st.ok()) {
    reportDirect(peer, "hole punch");
  } else if (!ctx.Done()) {
    limited_("attempt", "dcutr: hole punch with {}: {}", peer, st.error());
  }
}

}  // namespace lodestash::p2p::dcutr
