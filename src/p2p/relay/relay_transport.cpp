/*
 * Carries peer connections over streams that go through a relay. Outbound, Dial splits the
 * address, connects to the relay, asks it for the target and, on OK, wraps that same stream as a
 * raw connection. Inbound, Listen creates a queue and registers a stream handler; serveStop checks
 * and answers each request and queues the wrapped stream, which CircuitListener::Accept then
 * takes. The listener owns the queue while the transport keeps a weak pointer, so requests are
 * refused once the listener is gone. Where both locks are held, mu_ is taken before the queue's
 * own mutex.
 */
#include "p2p/relay/relay_transport.h"

#include "p2p/relay/relay_message.h"

namespace lodestash::p2p::relay {

namespace {

// One nonzero field is enough: {0, 24576} limits the connection by data alone, while {0, 0} counts
// as no limit.
bool Nonzero(const ConnLimit& l) { return l.durationSeconds != 0 || l.dataBytes != 0; }

// `<remote of the stream's connection>/p2p/<relay>/p2p-circuit`: the address
// a relayed connection came over.
Multiaddr CircuitOf(const Stream& s) {
  Multiaddr base;
  // If the remote address does not parse, base stays empty and the result begins with the relay's
  // id.
  if (auto a = Multiaddr::Parse(s.RemoteAddr()); a.ok()) base = a->WithoutPeerId();
  auto circuit = *Multiaddr::Parse("/p2p-circuit");
  return base.WithPeerId(s.RemotePeer()).Encapsulate(circuit);
}

}  // namespace

Multiaddr CircuitListenAddr() { return *Multiaddr::Parse("/p2p-circuit"); }

util::Result<CircuitAddr> ParseCircuitAddr(const Multiaddr& addr) {
  const auto& c = addr.Components();
  // Here c.size() stands for "no circuit found yet". For ip4, tcp, p2p R, p2p-circuit, p2p B the
  // loop ends with at = 3, so the relay's id is component 2, its address components 0 and 1, and
  // the target component 4.
  size_t at = c.size();
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i].code != kProtoP2pCircuit) continue;
    if (at != c.size()) return util::Errorf("{}: more than one relay hop", addr);
    at = i;
  }
  if (at == c.size()) return util::Errorf("{}: not a circuit address", addr);
  // Testing at == 0 first keeps c[at - 1] from reading before the first component.
  if (at == 0 || c[at - 1].code != kProtoP2p) return util::Errorf("{}: no relay peer id", addr);
  CircuitAddr out;
  auto relayId = PeerId::FromBytes(c[at - 1].value);
  if (!relayId) return util::Errorf("{}: bad relay peer id", addr);
  out.relay.id = std::move(*relayId);
  // With at = 1 the address starts at the relay's id, and the list stays empty: the caller must
  // then know the relay's address from elsewhere.
  if (at > 1) {
    out.relay.addrs.push_back(Multiaddr::FromComponents({c.begin(), c.begin() + (at - 1)}));
  }
  // What follows the circuit: 5 - 3 - 1 = 1 component in the example above. Zero leaves the target
  // unset, one must be a peer id, and anything else is refused.
  size_t rest = c.size() - at - 1;
  if (rest == 1 && c[at + 1].code == kProtoP2p) {
    auto target = PeerId::FromBytes(c[at + 1].value);
    if (!target) return util::Errorf("{}: bad target peer id", addr);
    out.target = std::move(*target);
  } else if (rest != 0) {
    return util::Errorf("{}: unexpected components after the circuit", addr);
  }
  return out;
}

// Shared between the listener and the stop streams being answered. While it is open, items.size()
// + reserved stays within kMaxPendingRelayed. Once closed is set it is never cleared; a new Listen
// makes a new queue.
struct CircuitQueue {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<RawConn> items;  // guarded by mu
  size_t reserved = 0;        // slots promised to stop streams being answered
  bool closed = false;
};

namespace {

class CircuitListener final : public Listener {
 public:
  CircuitListener(std::shared_ptr<CircuitQueue> q, Multiaddr addr)
      : q_(std::move(q)), addr_(std::move(addr)) {}
  util::Result<RawConn> Accept(const util::Context& ctx) override;
  Multiaddr Addr() const override { return addr_; }
  void Close() override;

 private:
  std::shared_ptr<CircuitQueue> q_;
  Multiaddr addr_;
};

}  // namespace

RelayTransport::RelayTransport(Host& host, util::Log log) : host_(host), limited_(std::move(log)) {}

RelayTransport::~RelayTransport() = default;

bool RelayTransport::CanDial(const Multiaddr& addr) const {
  return addr.IsCircuit() && ParseCircuitAddr(addr).ok();
}

util::Result<RawConn> RelayTransport::Dial(const util::Context& ctx, const Multiaddr& addr,
                                           const TransportDialOptions& opts) {
  LS_TRY(auto ca, ParseCircuitAddr(addr));
  // An address ending in /p2p-circuit names no target, so the peer the caller expects is used; if
  // both are given they must agree.
  PeerId target = ca.target ? *ca.target : opts.peer;
  if (!target.Valid()) return util::Errorf("dial {}: no target peer", addr);
  if (opts.peer.Valid() && !(target == opts.peer)) {
    return util::Errorf("dial {}: the address names another peer", addr);
  }
  if (target == ca.relay.id) return util::Errorf("dial {}: relay and target are the same", addr);
  if (target == host_.ID() || ca.relay.id == host_.ID()) {
    return util::Errorf("dial {}: a circuit through or to ourselves", addr);
  }
  // Never a relay behind a relay: the connection to it must be direct.
  ConnectOptions direct;
  direct.forceDirect = true;
  LS_TRY_STATUS(host_.Connect(ctx, ca.relay, direct));
  LS_TRY(auto s, host_.NewStream(ctx, ca.relay.id, kHopProtocol));
  HopMessage req;
  req.type = HopMessage::Type::Connect;
  req.peer = RelayPeer{target, {}};
  // On each failure up to the relay's OK the stream is reset; after it, the stream belongs to the
  // returned connection and must stay open.
  if (auto st = WriteHop(ctx, *s, req); !st) {
    s->Reset();
    return util::Wrapf(st.error(), "relay {}", ca.relay.id);
  }
  auto resp = ReadHop(ctx, *s);
  if (!resp) {
    s->Reset();
    return util::Wrapf(resp.error(), "relay {}", ca.relay.id);
  }
  if (resp->type != HopMessage::Type::Status || !resp->status) {
    s->Reset();
    return util::Errorf("relay {}: unexpected answer to CONNECT", ca.relay.id);
  }
  if (*resp->status != Status::Ok) {
    s->Reset();
    return util::Errorf("relay {} refused the connection: {}", ca.relay.id,
                        StatusName(*resp->status));
  }
  RawConn raw;
  raw.remote = CircuitOf(*s);
  raw.relayed = true;
  // A relay that states no limit yields zeros, and the connection then counts as unlimited.
  raw.limit = resp->limit.value_or(ConnLimit{});
  raw.limited = Nonzero(raw.limit);
  raw.peer = target;
  raw.conn = std::make_unique<StreamConn>(s, "", raw.remote.ToString());
  return raw;
}

bool RelayTransport::CanListen(const Multiaddr& addr) const { return addr == CircuitListenAddr(); }

util::Result<std::unique_ptr<Listener>> RelayTransport::Listen(const Multiaddr& addr) {
  if (!CanListen(addr)) return util::Errorf("listen {}: not a circuit listen address", addr);
  auto q = std::make_shared<CircuitQueue>();
  {
    std::lock_guard lock(mu_);
    // A queue that is gone or closed does not stand in the way, so listening again after Close
    // works. Check and replacement happen under one hold of mu_, so two concurrent calls cannot
    // both succeed.
    if (auto old = queue_.lock(); old) {
      std::lock_guard ql(old->mu);
      if (!old->closed) return util::Error::New("listen /p2p-circuit: already listening");
    }
    queue_ = q;
  }
  StreamHandlerOptions o;
  o.waitForData = true;  // the relay speaks first
  o.idleTimeout = kStopReadTimeout;
  // Twice the 16 waiting places, so 32: requests beyond the queue's room can still be handled and
  // told why they are refused.
  o.maxInFlight = 2 * kMaxPendingRelayed;
  // The handler must not keep the transport alive. This needs the transport to be owned by a
  // shared_ptr; otherwise the weak pointer is empty and each stop stream is reset.
  std::weak_ptr<RelayTransport> weak = weak_from_this();
  host_.SetStreamHandler(
      kStopProtocol,
      [weak](const util::Context& life, StreamPtr s) {
        if (auto self = weak.lock()) {
          self->serveStop(life, std::move(s));
        } else {
          s->Reset();
        }
      },
      o);
  return std::unique_ptr<Listener>(std::make_unique<CircuitListener>(q, addr));
}

void RelayTransport::serveStop(const util::Context& life, StreamPtr s) {
  // Named members rather than a structured binding: clang before 16 cannot
  // capture a binding in the lambda below.
  auto timed = util::WithTimeout(life, kStopReadTimeout);
  const util::Context& ctx = timed.first;
  auto refuse = [&](Status code, std::string_view why) {
    limited_("stop-refused", "relay: refusing a relayed connection via {}: {}", s->RemotePeer(),
             why);
    StopMessage m;
    m.status = code;
    // Closed, not reset: a reset could overtake the answer.
    if (WriteStop(ctx, *s, m).ok()) {
      s->Close();
    } else {
      s->Reset();
    }
  };
  if (s->ConnStat().relayed) return refuse(Status::PermissionDenied, "over a relayed connection");
  auto msg = ReadStop(ctx, *s);
  if (!msg) {
    limited_("stop-malformed", "relay: bad stop message from {}: {}", s->RemotePeer(), msg.error());
    StopMessage m;
    m.status = Status::MalformedMessage;
    if (WriteStop(ctx, *s, m).ok()) {
      s->Close();
    } else {
      s->Reset();
    }
    return;
  }
  if (msg->type != StopMessage::Type::Connect) {
    return refuse(Status::UnexpectedMessage, "not a CONNECT");
  }
  if (!msg->peer) return refuse(Status::MalformedMessage, "CONNECT without a peer");
  std::shared_ptr<CircuitQueue> q;
  {
    std::lock_guard lock(mu_);
    q = queue_.lock();
  }
  {
    if (!q) return refuse(Status::ConnectionFailed, "not listening");
    std::lock_guard ql(q->mu);
    if (q->closed) return refuse(Status::ConnectionFailed, "not listening");
    // Counts the streams still being answered as well, so that several handlers at once cannot
    // overfill the queue: with 14 queued and 2 reserved, the next request is refused.
    if (q->items.size() + q->reserved >= kMaxPendingRelayed) {
      return refuse(Status::ConnectionFailed, "too many relayed connections waiting");
    }
    ++q->reserved;
  }
  StopMessage ok;
  ok.status = Status::Ok;
  // The OK is written before the connection is queued, since the accept loop could otherwise start
  // using the stream ahead of the answer. The queue's lock is not held during the write; the
  // reserved place stands in for it.
  auto st = WriteStop(ctx, *s, ok);
  RawConn raw;
  raw.remote = CircuitOf(*s);
  raw.relayed = true;
  raw.limit = msg->limit.value_or(ConnLimit{});
  raw.limited = Nonzero(raw.limit);
  raw.peer = msg->peer->id;
  raw.conn = std::make_unique<StreamConn>(s, "", raw.remote.ToString());
  std::lock_guard ql(q->mu);
  // The place is given back whatever the outcome, or failed answers would use up the queue for
  // good.
  --q->reserved;
  // The listener may have closed while the answer was being written; an item queued now would
  // never be accepted or closed.
  if (!st || q->closed) {
    raw.conn->Close();
    if (!st) s->Reset();
    return;
  }
  q->items.push_back(std::move(raw));
  q->cv.notify_all();
}

util::Result<RawConn> CircuitListener::Accept(const util::Context& ctx) {
  auto& q = *q_;
  std::unique_lock lock(q.mu);
  // The wait ends on a closed queue, on a waiting connection or on the caller's context, whose
  // error is returned.
  if (!ctx.Wait(q.cv, lock, [&] { return q.closed || !q.items.empty(); })) return *ctx.Err();
  if (q.closed) return ErrListenerClosed;
  RawConn raw = std::move(q.items.front());
  q.items.pop_front();
  return raw;
}

void CircuitListener::Close() {
  auto& q = *q_;
  std::deque<RawConn> dropped;
  {
    std::lock_guard lock(q.mu);
    q.closed = true;
    // Taken out under the lock but closed after it is released, so that no stream is closed while
    // the queue is locked.
    dropped.swap(q.items);
  }
  q.cv.notify_all();
  for (auto& r : dropped) r.conn->Close();
}

}  // namespace lodestash::p2p::relay
