/*
 * Runs the relay's side of the hop protocol. The host's relay switch reaches apply, which installs
 * or removes the handler; each hop stream then goes through serveHop to reserve or connect. A
 * successful connect hands its two streams to startCircuit, whose two detached copy threads move
 * the bytes and finish in circuitDone. Reservations, their per-source counts and the circuit
 * counts share mu_, and Close waits on cv_ until circuits_ is zero. Circuits hang off ctx_ and not
 * off a request, so they outlive the request that made them but end with the service.
 */
#include "p2p/relay/relay_service.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "util/format.h"

namespace lodestash::p2p::relay {

namespace {

// A hop request must arrive this soon after its stream opened; a stop
// answer this soon after we asked.
constexpr util::Duration kRequestTimeout = std::chrono::seconds(10);
constexpr util::Duration kStopTimeout = std::chrono::seconds(10);
// How long Close waits for circuit threads after ending their context.
constexpr util::Duration kCloseWait = std::chrono::seconds(5);

// The IP address a stream's connection comes from.
std::string SourceOf(const Stream& s) {
  // An address that does not parse or has no host is used whole, so such a stream is counted under
  // its full address text.
  auto a = Multiaddr::Parse(s.RemoteAddr());
  if (!a) return s.RemoteAddr();
  return a->Host().value_or(s.RemoteAddr());
}

bool IsLoopback(const Multiaddr& a) {
  auto h = a.Host();
  return h && (h->rfind("127.", 0) == 0 || *h == "::1");
}

// Wall-clock time, because the number is sent to other machines. The expiry kept in reservations_
// is a util::Clock time, so the two must not be mixed.
uint64_t UnixSeconds(util::Duration fromNow) {
  auto t = std::chrono::system_clock::now() + fromNow;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// One relayed connection: the hop stream of the peer that asked and the stop
// stream of the peer reached, copied into each other by two threads.
struct RelayService::Circuit {
  StreamPtr src, dst;  // src: the hop stream, dst: the stop stream
  PeerId srcPeer, dstPeer;
  ConnLimit limit;
  util::Context ctx = util::Context::Background();
  util::CancelFunc cancel;
  std::atomic<bool> failed{false};
  // One count per direction. Whoever brings it to zero does the final cleanup, so circuitDone runs
  // once per circuit.
  std::atomic<int> running{2};

  // Ends both directions at once: a limit reached, an error, or shutdown.
  void Fail() {
    // The flag is set before the resets and the cancel, so a direction woken by them already sees
    // failed and does not report a time limit. Later calls do nothing.
    if (failed.exchange(true)) return;
    src->Reset();
    dst->Reset();
    cancel();
  }
};

std::shared_ptr<RelayService> RelayService::Attach(Host& host, Bytes identityKey,
                                                   RelayResources res, util::Log log) {
  auto svc = std::make_shared<RelayService>(host, std::move(identityKey), res, std::move(log));
  // The callbacks given to the host hold weak pointers, so they do not keep the service alive and
  // do nothing once it is gone.
  std::weak_ptr<RelayService> weak = svc;
  uint64_t sub = host.SubscribePeerEvents([weak](const PeerEvent& ev) {
    if (auto self = weak.lock()) self->onPeerEvent(ev);
  });
  {
    std::lock_guard lock(svc->mu_);
    svc->subscription_ = sub;
  }
  host.AddService(svc);
  // Registered after the peer events are subscribed: on_ turns true only through this callback, so
  // no reservation can exist before disconnects are heard.
  host.RegisterRelayService([weak](bool on) {
    if (auto self = weak.lock()) self->apply(on);
  });
  return svc;
}

RelayService::RelayService(Host& host, Bytes identityKey, RelayResources res, util::Log log)
    : host_(host), key_(std::move(identityKey)), res_(res), limited_(std::move(log)) {
  std::tie(ctx_, cancel_) = util::WithCancel(util::Context::Background());
}

RelayService::~RelayService() { cancel_(); }

void RelayService::apply(bool on) {
  {
    std::lock_guard lock(mu_);
    // Repeating the current state is a no-op, and after Close the switch can no longer turn the
    // service on.
    if (closed_ || on_ == on) return;
    on_ = on;
    if (!on) {
      // Both maps are cleared together, since perSource_ counts the entries of reservations_. The
      // circuit counts stay, because running circuits still have to give theirs back.
      reservations_.clear();
      perSource_.clear();
    }
  }
  if (!on) {
    host_.RemoveStreamHandler(kHopProtocol);
    return;
  }
  StreamHandlerOptions o;
  o.waitForData = true;  // the client speaks first
  o.idleTimeout = kRequestTimeout;
  o.maxInFlight = res_.maxRequests;
  o.maxInFlightPerPeer = res_.maxRequestsPerPeer;
  std::weak_ptr<RelayService> weak = weak_from_this();
  host_.SetStreamHandler(
      kHopProtocol,
      [weak](const util::Context& life, StreamPtr s) {
        if (auto self = weak.lock()) {
          self->serveHop(life, std::move(s));
        } else {
          s->Reset();
        }
      },
      o);
}

void RelayService::Close() {
  uint64_t sub;
  bool wasOn;
  {
    std::lock_guard lock(mu_);
    // A second call returns at once, without waiting for the circuits.
    if (closed_) return;
    closed_ = true;
    wasOn = on_;
    on_ = false;
    sub = subscription_;
    reservations_.clear();
    perSource_.clear();
  }
  host_.UnsubscribePeerEvents(sub);
  if (wasOn) host_.RemoveStreamHandler(kHopProtocol);
  // Must come before the wait: it ends the circuits' contexts, without which they would run on to
  // their own limits and the wait would usually time out.
  cancel_();
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kCloseWait, [&] { return circuits_ == 0; })) {
    limited_("close", "relay: {} circuits still ending after {}", circuits_,
             util::FormatDuration(kCloseWait));
  }
}

bool RelayService::Serving() const {
  std::lock_guard lock(mu_);
  return on_;
}

size_t RelayService::NumReservations() const {
  std::lock_guard lock(mu_);
  return reservations_.size();
}

// Includes circuits still being set up, as connect counts them before it asks the peer.
size_t RelayService::NumCircuits() const {
  std::lock_guard lock(mu_);
  return circuits_;
}

void RelayService::onPeerEvent(const PeerEvent& ev) {
  // A reservation lasts only while its peer stays connected to us.
  if (ev.kind != PeerEvent::Kind::Disconnected) return;
  std::lock_guard lock(mu_);
  auto it = reservations_.find(ev.peer);
  if (it == reservations_.end()) return;
  auto src = perSource_.find(it->second.source);
  // Keeps perSource_ equal to the number of reservations per source; a count that falls to zero is
  // erased, so the map does not grow with every address ever seen.
  if (src != perSource_.end() && --src->second == 0) perSource_.erase(src);
  reservations_.erase(it);
}

// Expiry is lazy: no timer runs, and reserve and connect call this before they look at the map.
// Until then NumReservations may count expired entries. An entry whose time equals now is dropped.
void RelayService::dropExpiredLocked(util::Clock::time_point now) {
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    if (it->second.expires > now) {
      ++it;
      continue;
    }
    auto src = perSource_.find(it->second.source);
    if (src != perSource_.end() && --src->second == 0) perSource_.erase(src);
    it = reservations_.erase(it);
  }
}

void RelayService::answer(const util::Context& ctx, const StreamPtr& s, Status status,
                          std::optional<ConnLimit> limit) {
  HopMessage m;
  m.type = HopMessage::Type::Status;
  m.status = status;
  m.limit = limit;
  if (status != Status::Ok) {
    limited_("hop-refused", "relay: refusing {}: {}", s->RemotePeer(), StatusName(status));
  }
  if (WriteHop(ctx, *s, m).ok()) {
    s->Close();
  } else {
    s->Reset();
  }
}

void RelayService::serveHop(const util::Context& life, StreamPtr s) {
  // Ties the request to the handler's context and to the service's, so Close also ends a request
  // in progress.
  util::LinkedContext linked(life, ctx_);
  auto [ctx, cancel] = util::WithTimeout(linked.Get(), kRequestTimeout);
  auto req = ReadHop(ctx, *s);
  if (!req) {
    limited_("hop-malformed", "relay: bad hop message from {}: {}", s->RemotePeer(), req.error());
    return answer(ctx, s, Status::MalformedMessage);
  }
  switch (req->type) {
    case HopMessage::Type::Reserve:
      return reserve(ctx, s);
    case HopMessage::Type::Connect:
      return connect(ctx, s, *req);
    // STATUS is what a relay answers with, so a client may not open with it.
    case HopMessage::Type::Status:
      return answer(ctx, s, Status::UnexpectedMessage);
  }
}

void RelayService::reserve(const util::Context& ctx, const StreamPtr& s) {
  // A relayed peer cannot be relayed again.
  if (s->ConnStat().relayed) return answer(ctx, s, Status::PermissionDenied);
  const PeerId peer = s->RemotePeer();
  const std::string source = SourceOf(*s);
  const auto now = util::Clock::now();
  {
    std::lock_guard lock(mu_);
    if (!on_) return answer(ctx, s, Status::PermissionDenied);
    dropExpiredLocked(now);
    auto it = reservations_.find(peer);
    // A renewal skips both bounds, as its entry is already counted; only its expiry moves, and it
    // keeps the source it was first counted under. An entry that has expired was just dropped, so
    // that peer is treated as new.
    if (it == reservations_.end()) {
      auto src = perSource_.find(source);
      // Looked up with find, not operator[], so a refusal leaves no zero entry behind. With the
      // default of 8 per source, the ninth peer from one address is refused.
      size_t fromSource = src == perSource_.end() ? 0 : src->second;
      if (reservations_.size() >= res_.maxReservations ||
          fromSource >= res_.maxReservationsPerSource) {
        return answer(ctx, s, Status::ReservationRefused);
      }
      ++perSource_[source];
      it = reservations_.emplace(peer, Resv{now, source}).first;
    }
    it->second.expires = now + res_.reservationTtl;
  }
  // Our addresses for the peer to advertise, each ending in /p2p/<us>.
  // Loopback ones only when we have nothing else (a test on one machine).
  std::vector<Multiaddr> ours;
  for (const auto& a : host_.Addrs()) {
    if (!a.IsCircuit()) ours.push_back(a);
  }
  if (std::any_of(ours.begin(), ours.end(), [](const Multiaddr& a) { return !IsLoopback(a); })) {
    ours.erase(std::remove_if(ours.begin(), ours.end(), IsLoopback), ours.end());
  }
  // Cut after the filtering, so circuit and loopback addresses do not use up places.
  if (ours.size() > res_.maxAddrs) ours.resize(res_.maxAddrs);
  Reservation r;
  r.expire = UnixSeconds(res_.reservationTtl);
  for (const auto& a : ours) r.addrs.push_back(a.WithPeerId(host_.ID()));
  // Signs the same r.expire that is sent beside it, so the voucher and the reservation cannot
  // disagree by a second.
  r.voucher = SealVoucher(key_, Voucher{host_.ID(), peer, r.expire});
  HopMessage m;
  m.type = HopMessage::Type::Status;
  m.status = Status::Ok;
  m.reservation = std::move(r);
  m.limit = res_.limit;
  if (WriteHop(ctx, *s, m).ok()) {
    s->Close();
  } else {
    s->Reset();
  }
}

void RelayService::connect(const util::Context& ctx, const StreamPtr& s, const HopMessage& req) {
  if (s->ConnStat().relayed) return answer(ctx, s, Status::PermissionDenied);
  if (!req.peer) return answer(ctx, s, Status::MalformedMessage);
  const PeerId src = s->RemotePeer();
  const PeerId dst = req.peer->id;
  // Besides refusing pointless circuits, this keeps src and dst distinct, so the per-peer counts
  // below go up once for each of two peers.
  if (dst == src || dst == host_.ID()) return answer(ctx, s, Status::PermissionDenied);
  {
    std::lock_guard lock(mu_);
    if (!on_) return answer(ctx, s, Status::PermissionDenied);
    dropExpiredLocked(util::Clock::now());
    if (reservations_.count(dst) == 0) return answer(ctx, s, Status::NoReservation);
    auto count = [&](const PeerId& p) {
      auto it = circuitsPerPeer_.find(p);
      return it == circuitsPerPeer_.end() ? size_t{0} : it->second;
    };
    if (circuits_ >= res_.maxCircuits || count(src) >= res_.maxCircuitsPerPeer ||
        count(dst) >= res_.maxCircuitsPerPeer) {
      return answer(ctx, s, Status::ResourceLimitExceeded);
    }
    // Counted from here, so concurrent requests cannot pass the bounds.
    ++circuits_;
    ++circuitsPerPeer_[src];
    ++circuitsPerPeer_[dst];
  }
  // Gives the counts back on every return between here and the handover. Its destructor locks mu_
  // through circuitDone, so it must stay outside the locked block above.
  struct Uncount {
    RelayService* svc;
    PeerId src, dst;
    ~Uncount() {
      if (svc) svc->circuitDone(src, dst);
    }
  } uncount{this, src, dst};

  // The peer reached is asked over its existing connection: a relay never
  // dials on a client's behalf.
  auto [sctx, scancel] = util::WithTimeout(ctx, kStopTimeout);
  StreamOptions noDial;
  noDial.noDial = true;
  auto stop = host_.NewStream(sctx, dst, kStopProtocol, noDial);
  if (!stop) {
    limited_("stop-failed", "relay: cannot reach {} for {}: {}", dst, src, stop.error());
    return answer(ctx, s, Status::ConnectionFailed);
  }
  StopMessage sreq;
  sreq.type = StopMessage::Type::Connect;
  sreq.peer = RelayPeer{src, {}};
  sreq.limit = res_.limit;
  auto st = WriteStop(sctx, **stop, sreq);
  auto sresp = st ? ReadStop(sctx, **stop) : util::Result<StopMessage>(st.error());
  // A refusal by the peer and a failed exchange look the same to the client: ConnectionFailed.
  // Only the failed exchange is logged with its error here.
  if (!sresp || sresp->type != StopMessage::Type::Status || sresp->status != Status::Ok) {
    (*stop)->Reset();
    if (!sresp) {
      limited_("stop-failed", "relay: {} did not accept {}: {}", dst, src, sresp.error());
    }
    return answer(ctx, s, Status::ConnectionFailed);
  }
  HopMessage ok;
  ok.type = HopMessage::Type::Status;
  ok.status = Status::Ok;
  ok.limit = res_.limit;
  // Written directly and not through answer, which would close the stream. It has to go out before
  // the copying starts, or the other peer's bytes could arrive ahead of the status.
  if (!WriteHop(ctx, *s, ok)) {
    s->Reset();
    (*stop)->Reset();
    return;
  }
  uncount.svc = nullptr;  // the circuit owns the counts now
  startCircuit(s, *stop);
}

void RelayService::startCircuit(StreamPtr src, StreamPtr dst) {
  auto c = std::make_shared<Circuit>();
  // Read before the moves below empty the pointers.
  c->srcPeer = src->RemotePeer();
  c->dstPeer = dst->RemotePeer();
  c->src = std::move(src);
  c->dst = std::move(dst);
  c->limit = res_.limit;
  if (res_.limit.durationSeconds != 0) {
    // Derived from ctx_, not from the request's context, whose ten-second timeout would cut the
    // circuit short. A duration of 0 means no time limit.
    std::tie(c->ctx, c->cancel) =
        util::WithTimeout(ctx_, std::chrono::seconds(res_.limit.durationSeconds));
  } else {
    std::tie(c->ctx, c->cancel) = util::WithCancel(ctx_);
  }
  auto self = shared_from_this();
  for (bool forward : {true, false}) {
    try {
      // The thread is detached, so it holds its own references to the service and the circuit.
      std::thread([self, c, forward] { self->copy(c, forward); }).detach();
    } catch (const std::system_error& e) {
      limited_("circuit", "relay: start circuit thread: {}", e.what());
      c->Fail();
      // Stands in for the thread that never ran. If one of two fails to start, running goes from 2
      // to 1 and the other thread finishes the circuit; if both fail, it reaches 0 here.
      if (--c->running == 0) circuitDone(c->srcPeer, c->dstPeer);
    }
  }
}

void RelayService::copy(const std::shared_ptr<Circuit>& c, bool forward) {
  Stream& from = forward ? *c->src : *c->dst;
  Stream& to = forward ? *c->dst : *c->src;
  // At least one byte, since an empty buffer would leave nothing to read into.
  std::vector<uint8_t> buf(std::max<size_t>(1, res_.bufferSize));
  uint64_t sent = 0;
  // Applies to each direction separately, as sent is local to the thread; 0 means no data limit.
  const uint64_t cap = c->limit.dataBytes;
  bool clean = false;
  for (;;) {
    size_t want = buf.size();
    bool atCap = false;
    if (cap != 0) {
      // At the cap, one more byte tells a clean end from one too many.
      atCap = sent >= cap;
      // Never reads past the cap. With a cap of 131072 and 16384-byte reads, eight full reads
      // reach it exactly; after 120000 bytes the next read asks for at most 11072.
      if (!atCap) want = static_cast<size_t>(std::min<uint64_t>(want, cap - sent));
      if (atCap) want = 1;
    }
    auto n = from.Read(c->ctx, std::span<uint8_t>(buf.data(), want));
    if (!n) {
      if (util::Is(n.error(), ErrEndOfStream)) {
        // Passes the end on as a half-close and leaves the other direction running. If that fails,
        // clean stays false and the whole circuit is reset.
        clean = to.CloseWrite().ok();
      } else if (c->ctx.Done() && !c->failed) {
        limited_("circuit-limit", "relay: circuit {} -> {} reached its time limit", c->srcPeer,
                 c->dstPeer);
      }
      break;
    }
    // The extra byte is dropped, not forwarded: its arrival alone shows that the sender had more
    // than the cap.
    if (atCap) {
      limited_("circuit-limit", "relay: circuit {} -> {} reached its data limit of {} bytes",
               forward ? c->srcPeer : c->dstPeer, forward ? c->dstPeer : c->srcPeer, cap);
      break;
    }
    if (!to.Write(c->ctx, ByteView(buf.data(), *n))) break;
    sent += *n;
  }
  if (!clean) c->Fail();
  if (--c->running == 0) {
    // Both directions ended cleanly: both sides closed their ends.
    if (!c->failed) {
      c->src->Close();
      c->dst->Close();
    }
    c->cancel();
    circuitDone(c->srcPeer, c->dstPeer);
  }
}

void RelayService::circuitDone(const PeerId& src, const PeerId& dst) {
  std::lock_guard lock(mu_);
  // Undoes what connect counted, erasing a peer's entry at zero so the map holds only peers with
  // circuits.
  for (const PeerId& p : {src, dst}) {
    auto it = circuitsPerPeer_.find(p);
    if (it != circuitsPerPeer_.end() && --it->second == 0) circuitsPerPeer_.erase(it);
  }
  --circuits_;
  // Wakes Close, which checks circuits_ again under mu_ each time.
  cv_.notify_all();
}

}  // namespace lodestash::p2p::relay
