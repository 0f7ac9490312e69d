// Streams: protocol negotiation on inbound and outbound streams, and the
// dispatch of inbound streams to their handlers on the pool.
//
// An inbound stream holds no thread while its remote is silent: it waits on
// the waiting list with a deadline, and a pool task runs only once it has
// something to read. Negotiation goes a step at a time on whatever has
// arrived (ListenerNegotiation); a handler that asked for it starts only
// once its request has begun to arrive, and a handler that serves several
// requests on one stream hands it back between them. Every pool task that
// serves a peer's stream counts against that peer's budget, and handler runs
// against their protocol's too.
#include <exception>

#include "p2p/core/length_prefixed.h"
#include "p2p/core/multistream.h"
#include "p2p/host/host_impl.h"
#include "util/format.h"

namespace lodestash::p2p {

namespace {

// Resets the stream when the handler leaves by an exception, so the peer does
// not take a half-written answer followed by a close for a complete one. The
// pool logs the exception itself.
class ResetOnThrow {
 public:
  explicit ResetOnThrow(StreamPtr s) : s_(std::move(s)) {}
  ~ResetOnThrow() {
    if (std::uncaught_exceptions() > unwinding_) s_->Reset();
  }

 private:
  StreamPtr s_;
  int unwinding_ = std::uncaught_exceptions();
};

}  // namespace

// ---- budgets ----

bool HostImpl::admitTaskLocked(const PeerId& peer) {
  auto it = tasksPerPeer_.find(peer);
  size_t n = it == tasksPerPeer_.end() ? 0 : it->second;
  size_t max = lim_.maxHandlersPerPeer;
  // When the pool is filling up, no peer may take more than its share.
  bool busy = 4 * tasksTotal_ >= 3 * opts_.handlerThreads;
  if (n >= max || (busy && n >= std::max<size_t>(1, max / 4))) return false;
  ++tasksPerPeer_[peer];
  ++tasksTotal_;
  return true;
}

void HostImpl::endTask(const PeerId& peer) {
  WaitingPtr next;
  {
    std::lock_guard lock(mu_);
    auto it = tasksPerPeer_.find(peer);
    if (it == tasksPerPeer_.end()) return;
    --tasksTotal_;
    if (--it->second == 0) tasksPerPeer_.erase(it);
    // The peer's next stream that was kept waiting for its budget.
    auto d = deferred_.find(peer);
    while (d != deferred_.end() && !d->second.empty()) {
      WaitingPtr w = std::move(d->second.front());
      d->second.pop_front();
      if (waiting_.count(w->id) == 0) continue;  // swept meanwhile
      if (!admitTaskLocked(peer)) {
        d->second.push_front(std::move(w));
        break;
      }
      next = std::move(w);
      break;
    }
    if (d != deferred_.end() && d->second.empty()) deferred_.erase(d);
  }
  if (next) runAdmitted(next);
}

bool HostImpl::admitProtocol(const std::string& protocol, const PeerId& peer,
                             const StreamHandlerOptions& o) {
  std::lock_guard lock(mu_);
  auto& load = protocolLoad_[protocol];
  size_t& mine = load.perPeer[peer];
  bool ok = (o.maxInFlight == 0 || load.total < o.maxInFlight) &&
            (o.maxInFlightPerPeer == 0 || mine < o.maxInFlightPerPeer);
  if (ok) {
    ++mine;
    ++load.total;
    return true;
  }
  if (mine == 0) load.perPeer.erase(peer);
  if (load.total == 0) protocolLoad_.erase(protocol);
  return false;
}

void HostImpl::endProtocol(const std::string& protocol, const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = protocolLoad_.find(protocol);
  if (it == protocolLoad_.end()) return;
  auto p = it->second.perPeer.find(peer);
  if (p != it->second.perPeer.end() && --p->second == 0) it->second.perPeer.erase(p);
  if (--it->second.total == 0) protocolLoad_.erase(it);
}

void HostImpl::runAdmitted(const WaitingPtr& entry) {
  PeerId peer = entry->conn->peer;
  bool queued = pool_.Submit([weak = weak_from_this(), peer, entry] {
    auto self = weak.lock();  // held while the task runs
    if (!self) return;
    struct Done {
      HostImpl& h;
      const PeerId& p;
      ~Done() { h.endTask(p); }
    } done{*self, peer};
    self->advance(entry);
  });
  if (!queued) {
    limited_("no-handler", "p2p: no free handler for a stream from {}, resetting it", peer);
    takeWaiting(*entry);
    entry->stream->Reset();
    endTask(peer);
  }
}

// ---- inbound streams ----

void HostImpl::onInboundStream(const HostConnPtr& conn, YamuxStreamPtr s) {
  // Runs on the connection's reader thread: only list the stream.
  conn->Touch();
  conn->early.MarkReady();
  auto entry = std::make_shared<WaitingStream>();
  {
    std::lock_guard lock(mu_);
    if (closed_) return s->Reset();
    size_t& n = negotiatingPerPeer_[conn->peer];
    if (n >= lim_.maxNegotiatingPerPeer) {
      limited_("negotiating", "p2p: {} has {} streams negotiating, resetting one", conn->peer, n);
      return s->Reset();
    }
    ++n;
    entry->id = nextWaiting_++;
    entry->conn = conn;
    entry->stream = s;
    entry->deadline = util::Clock::now() + lim_.negotiationTimeout;
    entry->negotiation =
        std::make_unique<ListenerNegotiation>(ProtocolMatcher{[this](const std::string& p) {
                                                                std::lock_guard l(mu_);
                                                                return handlers_.count(p) > 0;
                                                              },
                                                              [this] { return Protocols(); }});
    waiting_[entry->id] = entry;
  }
  armReadable(entry);
}

void HostImpl::armReadable(const WaitingPtr& entry) {
  // The stream keeps the callback (and through it the entry) only until it
  // runs, which it does at the latest when the stream is reset or its
  // session ends.
  entry->stream->OnReadable([weak = weak_from_this(), entry] {
    if (auto self = weak.lock()) self->onReadable(entry);
  });
}

void HostImpl::onReadable(const WaitingPtr& entry) {
  {
    std::lock_guard lock(mu_);
    // Reset by the deadline sweep or by Close: nothing more to do.
    if (waiting_.count(entry->id) == 0) return;
    // The peer has its share of threads busy: this one waits for a turn
    // (it stays listed, so its deadline still applies).
    if (!admitTaskLocked(entry->conn->peer)) {
      deferred_[entry->conn->peer].push_back(entry);
      return;
    }
  }
  runAdmitted(entry);
}

bool HostImpl::takeWaiting(const WaitingStream& entry) {
  std::lock_guard lock(mu_);
  if (waiting_.erase(entry.id) == 0) return false;
  if (entry.negotiation) {
    auto it = negotiatingPerPeer_.find(entry.conn->peer);
    if (it != negotiatingPerPeer_.end() && --it->second == 0) negotiatingPerPeer_.erase(it);
  }
  return true;
}

void HostImpl::advance(const WaitingPtr& entry) {
  if (!entry->negotiation) {
    // Parked until data came: the handler runs now, unless the deadline
    // sweep took the stream first (and reset it).
    if (takeWaiting(*entry)) dispatch(entry->agreed, false);
    return;
  }
  ByteStreamRef<YamuxStream> bs(*entry->stream);
  auto [ctx, cancel] = util::WithDeadline(ctx_, entry->deadline);
  auto step = entry->negotiation->Step(ctx, bs);
  cancel();
  if (step && !*step) {
    // More to come. The sweep may have taken it meanwhile: then it was reset.
    bool listed;
    {
      std::lock_guard lock(mu_);
      listed = waiting_.count(entry->id) > 0;
    }
    if (listed) armReadable(entry);
    return;
  }
  if (!takeWaiting(*entry)) return;  // swept: already reset
  if (!step) {
    entry->stream->Reset();
    return;
  }
  dispatch(std::make_shared<HostStream>(entry->stream, entry->conn, **step), true);
}

void HostImpl::dispatch(const std::shared_ptr<HostStream>& s, bool fresh) {
  HandlerEntry h;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(s->Protocol());
    if (it != handlers_.end()) h = it->second;
  }
  if (!h.fn) {  // removed meanwhile
    s->Reset();
    return;
  }
  if (fresh && h.opts.waitForData && s->yamux()->Buffered() == 0) {
    park(s, h.opts.idleTimeout);
    return;
  }
  const PeerId& peer = s->conn()->peer;
  if (!admitProtocol(s->Protocol(), peer, h.opts)) {
    limited_("protocol-budget", "p2p: {} streams of {} at their limit, resetting one from {}",
             h.opts.maxInFlight, s->Protocol(), peer);
    s->Reset();
    return;
  }
  s->conn()->Touch();
  {
    ResetOnThrow guard(s);
    struct Done {
      HostImpl& h;
      std::string proto;
      PeerId p;
      ~Done() { h.endProtocol(proto, p); }
    } done{*this, s->Protocol(), peer};
    h.fn(ctx_, s);
  }
}

void HostImpl::park(const std::shared_ptr<HostStream>& s, util::Duration idle) {
  auto entry = std::make_shared<WaitingStream>();
  {
    std::lock_guard lock(mu_);
    if (closed_) return s->Reset();
    entry->id = nextWaiting_++;
    entry->conn = s->conn();
    entry->stream = s->yamux();
    entry->deadline = util::Clock::now() + idle;
    entry->agreed = s;
    waiting_[entry->id] = entry;
  }
  armReadable(entry);
}

void HostImpl::ServeAgainWhenReadable(StreamPtr stream, util::Duration idle) {
  auto s = std::dynamic_pointer_cast<HostStream>(stream);
  if (!s) {
    stream->Reset();
    return;
  }
  park(s, idle);
}

void HostImpl::sweepWaiting(util::Clock::time_point now) {
  std::vector<WaitingPtr> expired;
  {
    std::lock_guard lock(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second->deadline > now) {
        ++it;
        continue;
      }
      const WaitingPtr& w = it->second;
      if (w->negotiation) {
        auto n = negotiatingPerPeer_.find(w->conn->peer);
        if (n != negotiatingPerPeer_.end() && --n->second == 0) negotiatingPerPeer_.erase(n);
      }
      expired.push_back(w);
      it = waiting_.erase(it);
    }
  }
  for (auto& w : expired) {
    if (w->negotiation) {
      limited_("negotiation-timeout", "p2p: stream from {} not negotiated within {}, resetting it",
               w->conn->peer, util::FormatDuration(lim_.negotiationTimeout));
    }
    w->stream->Reset();  // runs its readable callback, which finds it gone
  }
}

// ---- outbound streams ----

util::Result<StreamPtr> HostImpl::openOn(const util::Context& ctx, const HostConnPtr& conn,
                                         const std::vector<std::string>& protocols) {
  if (protocols.empty()) return util::Error::New("new stream: no protocol given");
  auto [nctx, cancel] = util::WithTimeout(ctx, kNegotiationTimeout);
  conn->Touch();
  if (!conn->early.Enter(nctx)) return *nctx.Err();
  auto s = conn->session->OpenStream(nctx);
  if (!s) {
    conn->early.Leave(false);
    return s.error();
  }
  ByteStreamRef<YamuxStream> bs(**s);
  auto proto = SelectOneOf(nctx, bs, protocols);
  conn->early.Leave(proto.ok());
  cancel();
  if (!proto) {
    (*s)->Reset();
    return proto.error();
  }
  return StreamPtr(std::make_shared<HostStream>(*s, conn, *proto));
}

util::Result<StreamPtr> HostImpl::NewStream(const util::Context& ctx, const PeerId& peer,
                                            const std::vector<std::string>& protocols,
                                            const StreamOptions& opts) {
  if (opts.noDial) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrHostClosed;
    }
    auto conn = bestConn(peer, opts.allowLimited);
    if (!conn) {
      return util::Error::Wrap(bestConn(peer, true) ? ErrLimitedConn : ErrNotConnected,
                               fmt::format("new stream to {}", peer));
    }
    return openOn(ctx, conn, protocols);
  }
  DialPrefs prefs;
  prefs.allowLimited = opts.allowLimited;
  LS_TRY(auto conn, connFor(ctx, peer, prefs));
  return openOn(ctx, conn, protocols);
}

util::Status ReadFull(const util::Context& ctx, Stream& s, std::span<uint8_t> buf) {
  return ReadExactly(ctx, s, buf);
}

util::Result<Bytes> ReadToEnd(const util::Context& ctx, Stream& s, size_t maxBytes) {
  Bytes out;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto r = s.Read(ctx, buf);
    if (!r) {
      if (util::Is(r.error(), ErrEndOfStream)) return out;
      return r.error();
    }
    size_t n = *r;
    if (out.size() + n > maxBytes) {
      s.Reset();
      return util::Error::WithCause(fmt::format("message too large (over {} bytes)", maxBytes),
                                    ErrMessageTooLarge);
    }
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace lodestash::p2p
