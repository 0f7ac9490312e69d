// Connections: accepting and dialling, the upgrade to a secured, multiplexed
// connection, the connection table, and keep-alive.
#include <algorithm>

#include "p2p/host/host_impl.h"
#include "p2p/host/upgrader.h"
#include "util/hex.h"

namespace lodestash::p2p {

namespace {
constexpr util::Duration kTickInterval = std::chrono::seconds(1);
// How often the interfaces behind a 0.0.0.0 listener are read again.
constexpr util::Duration kInterfaceInterval = std::chrono::minutes(1);
}  // namespace

// ---- accepting ----

std::string SourceKey(const Multiaddr& remote) {
  const auto& comps = remote.Components();
  if (comps.empty()) return "";
  if (comps[0].code == kProtoIp6 && comps[0].value.size() == 16) {
    // One party usually holds a whole /64.
    Bytes prefix(comps[0].value.begin(), comps[0].value.begin() + 8);
    return "ip6/" + util::HexEncode(prefix);
  }
  return remote.Host().value_or("");
}

void HostImpl::startListener(std::unique_ptr<Listener> l) {
  std::lock_guard lock(mu_);
  if (closed_) {
    l->Close();
    return;
  }
  Listener* raw = l.get();
  listeners_.push_back(std::move(l));
  acceptThreads_.emplace_back([this, raw] { acceptLoop(raw); });
}

void HostImpl::acceptLoop(Listener* listener) {
  for (;;) {
    auto raw = listener->Accept(ctx_);
    if (!raw) {
      if (ctx_.Done() || util::Is(raw.error(), ErrListenerClosed)) return;
      limited_("accept", "p2p: accept: {}", raw.error());
      ctx_.SleepFor(std::chrono::milliseconds(100));
      continue;
    }
    // Never waits: a connection that cannot start its upgrade now is closed,
    // so stalled connections can never hold up the ones behind them.
    std::string source = SourceKey(raw->remote);
    if (!admitInbound(source, raw->remote.ToString())) {
      raw->conn->Close();
      continue;
    }
    auto done = [this, source] {
      std::lock_guard l(mu_);
      --pendingUpgrades_;
      if (--pendingPerSource_[source] == 0) pendingPerSource_.erase(source);
      --runningTasks_;
      cv_.notify_all();
    };
    try {
      std::thread([this, c = std::move(*raw), done]() mutable {
        upgradeInbound(std::move(c));
        done();
      }).detach();
    } catch (const std::system_error& e) {
      limited_("accept", "p2p: start upgrade thread: {}", e.what());
      done();
    }
  }
}

bool HostImpl::admitInbound(const std::string& source, const std::string& remote) {
  HostConnPtr victim;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    size_t& fromSource = pendingPerSource_[source];
    if (pendingUpgrades_ >= lim_.maxPendingUpgrades ||
        fromSource >= lim_.maxPendingUpgradesPerAddr) {
      if (fromSource == 0) pendingPerSource_.erase(source);
      limited_("upgrade-limit",
               "p2p: refusing a connection from {}: {} connections in their handshake ({} from "
               "there)",
               remote, pendingUpgrades_, fromSource);
      return false;
    }
    if (conns_.size() + pendingUpgrades_ >= lim_.maxConnections) {
      // At the cap a newcomer takes the place of the least useful idle
      // connection, young ones included; with none, it is refused.
      auto candidates = trimCandidatesLocked(util::Clock::now(), true);
      if (candidates.empty()) {
        if (fromSource == 0) pendingPerSource_.erase(source);
        limited_("conn-limit", "p2p: refusing a connection from {}: {} connections, all in use",
                 remote, conns_.size());
        return false;
      }
      victim = candidates.front();
    }
    ++fromSource;
    ++pendingUpgrades_;
    ++runningTasks_;
  }
  if (victim) {
    limited_("conn-trim",
             "p2p: connection limit: closing the idle connection to {} for one from {}",
             victim->peer, remote);
    victim->session->Close();
  }
  return true;
}

void HostImpl::upgradeInbound(RawConn raw) {
  Multiaddr remote = raw.remote;
  ConnRole role;
  role.kind = raw.relayed ? ConnKind::Relayed : ConnKind::Direct;
  role.limited = raw.limited;
  role.limit = raw.limit;
  std::optional<PeerId> expected;
  if (raw.peer.Valid()) expected = raw.peer;
  // A connection from an address we are punching a hole to is the punch
  // itself, reaching our listener first: it takes the punch's role.
  auto punch = raw.relayed ? std::nullopt : punchRoleFor(remote);
  if (punch) {
    expected = punch->first;
    role.initiator = punch->second;
    role.kind = ConnKind::HolePunched;
  }
  auto [ctx, cancel] = util::WithTimeout(ctx_, lim_.upgradeTimeout);
  auto up = Upgrade(ctx, std::move(raw.conn), opts_.identityKey, role.initiator, expected,
                    security_);
  util::Result<HostConnPtr> c =
      up ? addConn(std::move(*up), raw, role) : util::Result<HostConnPtr>(up.error());
  cancel();
  if (punch) punchUpgradeDone(remote);
  if (!c && !ctx_.Done()) {
    limited_("upgrade", "p2p: inbound connection from {}: {}", remote.ToString(), c.error());
  }
}

// ---- the connection table ----

util::Result<HostConnPtr> HostImpl::addConn(Upgraded up, const RawConn& raw, const ConnRole& role) {
  ConnPtr secured = std::move(up.conn);
  const PeerId& peer = up.remotePeer;
  const Multiaddr& remote = raw.remote;
  auto conn = std::make_shared<HostConn>();
  conn->peer = peer;
  conn->remoteAddr = remote;
  conn->localAddr = raw.local;
  conn->source = SourceKey(remote);
  conn->outbound = role.outbound;
  conn->initiator = role.initiator;
  conn->kind = role.kind;
  conn->limited = role.limited;
  conn->limit = role.limit;
  conn->opened = util::Clock::now();
  conn->Touch();
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      secured->Close();
      return ErrHostClosed;
    }
    conn->id = nextConnId_++;
  }
  // The session's reader thread calls these; it can outlive Close (a session
  // that ended on its own is no longer in the table Close goes through), so
  // they reach the host through a weak reference.
  std::weak_ptr<HostConn> weakConn = conn;
  std::weak_ptr<HostImpl> weakHost = weak_from_this();
  uint64_t connId = conn->id;
  YamuxConfig cfg;
  cfg.maxBufferedBytes = lim_.maxBufferedPerConn;
  cfg.hostBudget = buffers_;
  cfg.writeTimeout = lim_.connWriteTimeout;
  cfg.streamWriteTimeout = lim_.streamWriteTimeout;
  // The upgrade's initiator is the yamux client (odd stream ids).
  conn->session = YamuxSession::Start(
      std::move(secured), role.initiator, cfg,
      [weakHost, weakConn](YamuxStreamPtr s) {
        auto host = weakHost.lock();
        auto c = weakConn.lock();
        if (host && c)
          host->onInboundStream(c, std::move(s));
        else
          s->Reset();
      },
      [weakHost, connId](const util::Error&) {
        if (auto host = weakHost.lock()) host->removeConn(connId);
      },
      limited_.Sink("yamux"));

  bool first = false, listed = false;
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(mu_);
    // Not listed when the host closed or the connection already died.
    if (!closed_ && !conn->session->IsClosed()) {
      first = conns_.count(peer) == 0;
      conns_.emplace(peer, conn);
      ++connsPerSource_[conn->source];
      listed = true;
      cv_.notify_all();  // waitDirect
      if (conn->kind != ConnKind::Relayed) {
        auto [b, e] = directWatchers_.equal_range(peer);
        for (auto it = b; it != e; ++it) watchers.push_back(it->second.second);
      }
    }
  }
  for (auto& w : watchers) w();
  if (!listed) {
    conn->session->Close();
    return util::Error::Wrap(ErrSessionClosed, "add connection");
  }
  peerstore_.MarkConnected(peer);
  // An address we dialled is worth keeping; a hole punch's is a NAT mapping
  // that answers nobody once the punch is over, and a later direct dial to
  // it would only wait for its timeout.
  if (role.outbound && role.kind != ConnKind::HolePunched) peerstore_.AddAddrs(peer, {remote});
  if (first) {
    PeerEvent ev;
    ev.kind = PeerEvent::Kind::Connected;
    ev.peer = peer;
    ev.remoteAddr = remote.ToString();
    ev.connId = conn->id;
    ev.connKind = conn->kind;
    ev.limited = conn->limited;
    ev.outbound = conn->outbound;
    emit(std::move(ev));
  }
  scheduleIdentify(conn);
  return conn;
}

void HostImpl::removeConn(uint64_t connId) {
  std::optional<PeerEvent> ev;
  std::optional<PeerId> goneP;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->second->id != connId) continue;
      PeerId peer = it->first;
      HostConnPtr gone = it->second;
      auto src = connsPerSource_.find(it->second->source);
      if (src != connsPerSource_.end() && --src->second == 0) connsPerSource_.erase(src);
      conns_.erase(it);
      goneP = peer;
      if (conns_.count(peer) == 0) {
        ev = PeerEvent{PeerEvent::Kind::Disconnected,
                       peer,
                       {},
                       gone->remoteAddr.ToString(),
                       gone->id,
                       gone->kind,
                       gone->limited,
                       gone->outbound};
        dialLocks_.erase(peer);
      }
      break;
    }
  }
  if (goneP) peerstore_.MarkDisconnected(*goneP);
  if (ev) emit(std::move(*ev));
}

HostConnPtr HostImpl::bestConn(const PeerId& peer, bool allowLimited, bool directOnly) const {
  std::lock_guard lock(mu_);
  auto [b, e] = conns_.equal_range(peer);
  HostConnPtr relayed, limited;
  for (auto it = b; it != e; ++it) {
    const HostConnPtr& c = it->second;
    if (c->session->IsClosed()) continue;
    if (c->kind != ConnKind::Relayed) return c;
    if (directOnly) continue;
    if (!c->limited) {
      if (!relayed) relayed = c;
    } else if (allowLimited && !limited) {
      limited = c;
    }
  }
  return relayed ? relayed : limited;
}

Connectedness HostImpl::ConnectednessTo(const PeerId& peer) const {
  if (bestConn(peer, false)) return Connectedness::Connected;
  return bestConn(peer, true) ? Connectedness::Limited : Connectedness::NotConnected;
}

std::vector<PeerConnInfo> HostImpl::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerConnInfo> out;
  for (const auto& [peer, c] : conns_) {
    out.push_back(
        PeerConnInfo{peer, c->remoteAddr.ToString(), c->outbound, c->id, c->kind, c->limited});
  }
  return out;
}

void HostImpl::ClosePeer(const PeerId& peer) {
  std::vector<HostConnPtr> conns;
  {
    std::lock_guard lock(mu_);
    auto [b, e] = conns_.equal_range(peer);
    for (auto it = b; it != e; ++it) conns.push_back(it->second);
  }
  for (auto& c : conns) c->session->Close();
}

void HostImpl::maintenanceLoop() {
  auto lastInterfaceRead = util::Clock::now();
  while (ctx_.SleepFor(kTickInterval)) {
    std::vector<HostConnPtr> conns;
    {
      std::lock_guard lock(mu_);
      for (auto& [p, c] : conns_) conns.push_back(c);
    }
    auto now = util::Clock::now();
    for (auto& c : conns) c->session->Tick(now);
    conns.clear();
    addrs_.Expire(now);
    if (now - lastInterfaceRead >= kInterfaceInterval) {
      lastInterfaceRead = now;
      addrs_.RefreshInterfaces();
    }
    sweepWaiting(now);
    trimConnections(now);
    peerstore_.GarbageCollect(now);
  }
}

}  // namespace lodestash::p2p
