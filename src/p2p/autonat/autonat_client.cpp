/*
 * Keeps a verdict on whether other hosts can dial this one. A single thread runs loop, which
 * sleeps on the shared Signal, has probeOnce question a candidate, feeds the observation to the
 * tracker and lets apply publish a changed verdict. Host events only raise a flag in Signal and
 * wake that thread. The mutex in Signal guards the wake-up flags and mu_ guards the published
 * status and the subscribers; no function here holds both at once.
 */
#include "p2p/autonat/autonat_client.h"

#include <algorithm>
#include <set>

#include "p2p/core/ip_scope.h"
#include "p2p/core/length_prefixed.h"

namespace lodestash::p2p {

std::unique_ptr<AutoNATClient> AutoNATClient::Start(Host& host, AutoNATClientOptions opts) {
  std::unique_ptr<AutoNATClient> c(new AutoNATClient(host, std::move(opts)));
  c->subscription_ = host.SubscribePeerEvents([signal = c->signal_](const PeerEvent& ev) {
    if (ev.kind != PeerEvent::Kind::Identified) return;
    if (std::find(ev.protocols.begin(), ev.protocols.end(), kAutoNATProtocol) ==
        ev.protocols.end()) {
      return;
    }
    // Setting the flag under the mutex keeps the loop from missing it between its check and its
    // wait. An event that arrives before the thread runs is kept too, as the flag stays set until
    // the loop reads it.
    std::lock_guard lock(signal->mu);
    signal->wake = true;
    signal->cv.notify_all();
  });
  c->thread_ = std::thread([client = c.get()] { client->loop(); });
  return c;
}

AutoNATClient::AutoNATClient(Host& host, AutoNATClientOptions opts)
    : host_(host),
      opts_(std::move(opts)),
      ctx_(util::Context::Background()),
      rng_(std::random_device{}()) {
  // Each probe of the loop derives its context from this one, so cancel_ ends an exchange in
  // flight.
  std::tie(ctx_, cancel_) = util::WithCancel(util::Context::Background());
}

AutoNATClient::~AutoNATClient() { Close(); }

void AutoNATClient::Close() {
  {
    std::lock_guard lock(signal_->mu);
    // A repeated call, such as the destructor's after an explicit Close, ends here.
    if (signal_->closed) return;
    signal_->closed = true;
    signal_->cv.notify_all();
  }
  // Must come before the join: a thread waiting inside Probe does not look at `closed`, and could
  // otherwise hold up the join for as long as requestTimeout.
  cancel_();
  host_.UnsubscribePeerEvents(subscription_);
  if (thread_.joinable()) thread_.join();
}

Reachability AutoNATClient::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

uint64_t AutoNATClient::Subscribe(Callback cb) {
  std::lock_guard lock(mu_);
  uint64_t id = nextId_++;
  subscribers_.emplace(id, std::move(cb));
  return id;
}

void AutoNATClient::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
}

std::vector<Multiaddr> AutoNATClient::ourAddrs() const {
  std::vector<Multiaddr> out;
  // The conditional yields a temporary vector that lives until the loop ends, so its elements can
  // be moved out.
  for (auto& a : opts_.addrs ? opts_.addrs() : host_.Addrs()) {
    if (a.IsCircuit() || !IpOf(a)) continue;
    if (!opts_.allowPrivateAddrs && !IsPublicAddr(a)) continue;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<PeerId> AutoNATClient::candidates() const {
  std::vector<PeerId> out;
  std::set<PeerId> seen;
  for (const auto& c : host_.Peers()) {
    if (c.peer == host_.ID() || !seen.insert(c.peer).second) continue;
    // A server must see us from outside: over a direct connection, from a
    // public address unless private ones are allowed.
    auto remote = Multiaddr::Parse(c.remoteAddr);
    if (!remote || remote->IsCircuit()) continue;
    if (!opts_.allowPrivateAddrs && !IsPublicAddr(*remote)) continue;
    if (!host_.peerstore().SupportsProtocol(c.peer, kAutoNATProtocol)) continue;
    out.push_back(c.peer);
  }
  return out;
}

util::Result<Reachability> AutoNATClient::Probe(const util::Context& ctx, const PeerId& peer) {
  LS_TRY(StreamPtr s, host_.NewStream(ctx, peer, kAutoNATProtocol));
  // Gathers the steps that can fail in one place, so that any error leads to the single Reset
  // below.
  auto exchange = [&]() -> util::Result<AutoNATResponse> {
    LS_TRY_STATUS(WriteLengthPrefixed(ctx, *s, EncodeAutoNATDial(host_.ID(), ourAddrs())));
    // Ends our sending side only; the answer still arrives on the same stream.
    LS_TRY_STATUS(s->CloseWrite());
    LS_TRY(auto msg, ReadLengthPrefixed(ctx, *s, kAutoNATMaxMessage));
    if (!msg) return util::Error::New("autonat: stream ended without a response");
    LS_TRY(auto m, DecodeAutoNATMessage(*msg));
    if (!m.response) return util::Error::New("autonat: expected a dial response");
    return *m.response;
  };
  auto r = exchange();
  if (!r) {
    s->Reset();
    return r.error();
  }
  s->Close();
  switch (r->status) {
    case AutoNATStatus::Ok:
      return Reachability::Public;
    case AutoNATStatus::DialError:
      return Reachability::Private;
    case AutoNATStatus::DialRefused:
      // The cause lets probeOnce tell a refusal, which says nothing about reachability, from a
      // failed exchange.
      return util::Error::WithCause(
          fmt::format("autonat: dial-back refused by {}: {}", peer, r->statusText),
          ErrAutoNATRefused);
    default:
      return util::Errorf("autonat: {} answered status {} ({})", peer, static_cast<int>(r->status),
                          r->statusText);
  }
}

std::optional<Reachability> AutoNATClient::probeOnce(bool* none) {
  auto peers = candidates();
  *none = peers.empty();
  if (peers.empty()) return std::nullopt;
  // Both bounds are inclusive: three peers give an index from 0 to 2. The list must not be empty
  // here, or size() - 1 would wrap around.
  const PeerId& peer = peers[std::uniform_int_distribution<size_t>(0, peers.size() - 1)(rng_)];
  auto [ctx, cancel] = util::WithTimeout(ctx_, opts_.requestTimeout);
  auto r = Probe(ctx, peer);
  if (r) return *r;
  if (util::Is(r.error(), ErrAutoNATRefused)) return std::nullopt;
  // After Close the failure is our own cancellation and not worth logging.
  if (!ctx_.Done()) opts_.log("autonat: probe of {} failed: {}", peer, r.error());
  return Reachability::Unknown;
}

// Copies the callbacks under mu_ but runs them without it, so a subscriber may call Status,
// Subscribe or Unsubscribe without deadlock. One that is removed meanwhile can therefore still be
// called once more.
void AutoNATClient::apply(Reachability r) {
  std::vector<Callback> subs;
  {
    std::lock_guard lock(mu_);
    status_ = r;
    for (const auto& [id, cb] : subscribers_) subs.push_back(cb);
  }
  host_.SetLocalReachability(r);
  if (opts_.relayService) opts_.relayService->SetRelayService(r == Reachability::Public);
  opts_.log("autonat: reachability {}", ReachabilityName(r));
  for (const auto& cb : subs) cb(r);
}

void AutoNATClient::loop() {
  auto next = util::Clock::now() + opts_.bootDelay;
  for (;;) {
    {
      std::unique_lock lock(signal_->mu);
      while (!signal_->closed) {
        if (signal_->wake) {
          signal_->wake = false;
          if (tracker_.State() == Reachability::Unknown) {
            // A new server can only bring the probe forward. With the default 2 s delay, a probe
            // due in 60 s moves to 2 s from now, while one due in 1 s stays.
            next = std::min(next, util::Clock::now() + opts_.newPeerDelay);
          }
        }
        if (util::Clock::now() >= next) break;
        // Returns on a signal, at the deadline or for no reason; the surrounding loop checks every
        // condition again.
        signal_->cv.wait_until(lock, next);
      }
      if (signal_->closed) return;
    }
    bool none = false;
    auto observation = probeOnce(&none);
    // A probe cut short by Close comes back as Unknown, which must not reach the tracker.
    if (ctx_.Done()) return;
    if (observation) {
      if (auto changed = tracker_.Observe(*observation)) apply(*changed);
    }
    auto now = util::Clock::now();
    if (none) {
      next = now + opts_.retryInterval;
    } else if (!observation) {
      // With the defaults this is min(90 s, 15 s) = 15 s; a shorter retryInterval wins.
      next = now + std::min(opts_.retryInterval, opts_.refusedRetry);
    } else if (tracker_.State() == Reachability::Public &&
               tracker_.Confidence() == ReachabilityTracker::kMaxConfidence) {
      next = now + opts_.refreshInterval;
    } else {
      // Also the pace for a Private verdict, however firm, so that a host that becomes reachable
      // is noticed soon.
      next = now + opts_.retryInterval;
    }
  }
}

}  // namespace lodestash::p2p
