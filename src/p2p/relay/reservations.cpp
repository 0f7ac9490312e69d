/*
 * Holds a reservation with each given relay and publishes the resulting circuit addresses to the
 * host. Each relay has a slot; a single thread running loop() picks the slots that are due, calls
 * reserve() for them one after another and records the result, and publish() passes changes on to
 * the address manager and the callback. A disconnect event marks a slot as lost and wakes that
 * thread. The slots and the published list are guarded by mu_, which is not held during requests
 * or the callback. Close() ends the thread and then withdraws the addresses.
 */
#include "p2p/relay/reservations.h"

#include <algorithm>

#include "p2p/relay/relay_message.h"
#include "p2p/relay/relay_transport.h"

namespace lodestash::p2p::relay {

namespace {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The event callback and the thread capture weak pointers, so that neither a subscription nor a
// thread that has yet to start keeps the object alive. Once running, the thread holds a strong
// reference until loop() returns.
std::shared_ptr<Reservations> Reservations::Attach(Host& host, std::vector<AddrInfo> relays,
                                                   ReservationOptions opts, util::Log log,
                                                   Callback onChange) {
  auto r = std::make_shared<Reservations>(host, std::move(relays), opts, std::move(log),
                                          std::move(onChange));
  std::weak_ptr<Reservations> weak = r;
  uint64_t sub = host.SubscribePeerEvents([weak](const PeerEvent& ev) {
    if (auto self = weak.lock()) self->onPeerEvent(ev);
  });
  {
    std::lock_guard lock(r->mu_);
    r->subscription_ = sub;
  }
  host.AddService(r);
  r->thread_ = std::thread([weak] {
    if (auto self = weak.lock()) self->loop();
  });
  return r;
}

Reservations::Reservations(Host& host, std::vector<AddrInfo> relays, ReservationOptions opts,
                           util::Log log, Callback onChange)
    : host_(host),
      opts_(opts),
      limited_(log),
      log_(std::move(log)),
      onChange_(std::move(onChange)) {
  std::tie(ctx_, cancel_) = util::WithCancel(util::Context::Background());
  auto now = util::Clock::now();
  for (auto& r : relays) {
    Slot s;
    s.relay = std::move(r);
    // Due at once, so the first pass of the loop tries every relay.
    s.nextTry = now;
    s.backoff = opts_.minBackoff;
    slots_.push_back(std::move(s));
  }
}

Reservations::~Reservations() {
  cancel_();
  if (thread_.joinable()) {
    // The loop's own reference may be the last one, and the destructor then runs on that very
    // thread, which cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void Reservations::Close() {
  uint64_t sub;
  {
    std::lock_guard lock(mu_);
    // Further calls return here without waiting for the first one to finish.
    if (closed_) return;
    closed_ = true;
    sub = subscription_;
  }
  // Called without mu_, which onPeerEvent also takes.
  host_.UnsubscribePeerEvents(sub);
  cancel_();
  cv_.notify_all();
  // The test for the current thread lets Close be called from the onChange callback, which runs on
  // the loop's thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // Comes after the join, because a publish() already past its closed_ check could otherwise put
  // the addresses back.
  host_.addrManager().SetRelayAddrs({});
}

std::vector<Multiaddr> Reservations::Addrs() const {
  std::lock_guard lock(mu_);
  // The list as last published, which can lag behind the slots until the loop next calls
  // publish().
  return published_;
}

void Reservations::onPeerEvent(const PeerEvent& ev) {
  if (ev.kind != PeerEvent::Kind::Disconnected) return;
  std::lock_guard lock(mu_);
  for (auto& s : slots_) {
    // A slot that is not held is left alone, so a disconnect does not cut short its wait before
    // the next try.
    if (!(s.relay.id == ev.peer) || !s.held) continue;
    // The reservation went with the connection: seek a new one now.
    s.held = false;
    s.addrs.clear();
    s.nextTry = util::Clock::now();
    wake_ = true;
    cv_.notify_all();
  }
}

// Makes one request and touches no slot, so it runs without the lock. The result has at least one
// address; every other outcome is an error.
util::Result<Reservations::Granted> Reservations::reserve(const util::Context& ctx,
                                                          const AddrInfo& relay) {
  ConnectOptions direct;
  // The relay has to be reached directly, not through another relay.
  direct.forceDirect = true;
  LS_TRY_STATUS(host_.Connect(ctx, relay, direct));
  LS_TRY(auto s, host_.NewStream(ctx, relay.id, kHopProtocol));
  HopMessage req;
  req.type = HopMessage::Type::Reserve;
  if (auto st = WriteHop(ctx, *s, req); !st) {
    s->Reset();
    return st.error();
  }
  auto resp = ReadHop(ctx, *s);
  if (!resp) {
    s->Reset();
    return resp.error();
  }
  s->Close();
  if (resp->type != HopMessage::Type::Status || !resp->status) {
    return util::Error::New("unexpected answer to RESERVE");
  }
  if (*resp->status != Status::Ok) {
    return util::Errorf("reservation refused: {}", StatusName(*resp->status));
  }
  if (!resp->reservation) return util::Error::New("OK without a reservation");
  const Reservation& r = *resp->reservation;
  // A voucher is optional, but one that is sent must be signed by this relay and issued to this
  // host, or the whole reservation is refused.
  if (r.voucher) {
    auto v = OpenVoucher(*r.voucher, relay.id, host_.ID());
    if (!v) return v.error();
  }
  int64_t left = static_cast<int64_t>(r.expire) - UnixNow();
  if (r.expire > static_cast<uint64_t>(INT64_MAX) || left <= 0) {
    return util::Error::New("reservation expired already");
  }
  Granted g;
  // The relay gives a point in Unix time, but the loop needs a span to add to its own clock: an
  // expiry 3600 seconds from now becomes a ttl of 3600 seconds.
  g.ttl = std::chrono::seconds(left);
  auto circuit = CircuitListenAddr();
  std::vector<Multiaddr> base = r.addrs;
  if (base.empty()) {
    // A relay that names no address is reached where we reached it.
    if (auto a = Multiaddr::Parse(s->RemoteAddr()); a.ok()) base.push_back(*a);
  }
  for (const auto& a : base) {
    // Adding a circuit to an address that has one would give two relay hops, which
    // ParseCircuitAddr refuses.
    if (a.IsCircuit()) continue;
    auto id = a.PeerID();
    if (id && !(*id == relay.id)) continue;  // another peer's address
    Multiaddr full = a.WithPeerId(relay.id).Encapsulate(circuit);
    if (std::find(g.addrs.begin(), g.addrs.end(), full) == g.addrs.end()) g.addrs.push_back(full);
  }
  if (g.addrs.empty()) return util::Error::New("reservation without a usable relay address");
  return g;
}

void Reservations::publish() {
  std::vector<Multiaddr> addrs;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : slots_) {
      if (!s.held) continue;
      for (const auto& a : s.addrs) {
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
      }
    }
    // Unchanged addresses cause no update and no callback, so a plain renewal goes unnoticed
    // outside.
    if (addrs == published_ || closed_) return;
    published_ = addrs;
  }
  host_.addrManager().SetRelayAddrs(addrs);
  // Runs after mu_ is released, so the callback can call Addrs() without a deadlock, and after the
  // address manager has the new list.
  if (onChange_) onChange_(addrs);
}

void Reservations::loop() {
  while (!ctx_.Done()) {
    // The slots due now, in relay order.
    std::vector<size_t> due;
    util::Clock::time_point next = util::Clock::time_point::max();
    {
      std::lock_guard lock(mu_);
      // Cleared under the same lock that reads the slots: a disconnect after this block sets it
      // again, and the wait at the end then returns at once.
      wake_ = false;
      auto now = util::Clock::now();
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.held && now >= s.expires) {
          s.held = false;  // not renewed in time
          s.addrs.clear();
        }
        auto at = s.held ? std::min(s.refreshAt, s.nextTry) : s.nextTry;
        if (now >= at) {
          due.push_back(i);
        } else {
          next = std::min(next, at);
        }
      }
    }
    // Withdraws lost or expired addresses before the requests below, each of which may take as
    // long as requestTimeout.
    publish();
    for (size_t i : due) {
      AddrInfo relay;
      {
        std::lock_guard lock(mu_);
        // Copied so that the request can run without the lock.
        relay = slots_[i].relay;
      }
      auto [ctx, cancel] = util::WithTimeout(ctx_, opts_.requestTimeout);
      auto g = reserve(ctx, relay);
      cancel();
      if (ctx_.Done()) return;
      std::lock_guard lock(mu_);
      Slot& s = slots_[i];
      auto now = util::Clock::now();
      if (g) {
        bool fresh = !s.held;
        s.held = true;
        s.addrs = g->addrs;
        s.expires = now + g->ttl;
        // The later of half the ttl and refreshBefore ahead of the end. With a refreshBefore of 5
        // minutes, a ttl of 60 gives max(30, 55) = 55 minutes; a ttl of 8 gives max(4, 3) = 4, so
        // a short reservation is not renewed too early.
        s.refreshAt = now + std::max<util::Duration>(g->ttl / 2, g->ttl - opts_.refreshBefore);
        s.nextTry = s.refreshAt;
        s.backoff = opts_.minBackoff;
        // Logged for a new reservation only, not for each renewal.
        if (fresh) log_("relay: reservation with {} held", relay.id);
      } else {
        limited_("reserve", "relay: reservation with {}: {}", relay.id, g.error());
        s.nextTry = now + s.backoff;
        s.backoff = std::min(opts_.maxBackoff, s.backoff * 2);
      }
      next = std::min(next, s.held ? std::min(s.refreshAt, s.nextTry) : s.nextTry);
    }
    publish();
    if (!due.empty()) continue;  // recompute what is due next
    std::unique_lock lock(mu_);
    // Without any slots nothing sets next, so the wait has no deadline and ends only on a wake-up
    // or when Close cancels the context.
    auto [wctx, wcancel] = next == util::Clock::time_point::max() ? util::WithCancel(ctx_)
                                                                  : util::WithDeadline(ctx_, next);
    wctx.Wait(cv_, lock, [&] { return wake_; });
  }
}

}  // namespace lodestash::p2p::relay
