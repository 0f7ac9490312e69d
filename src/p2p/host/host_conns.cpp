// Connections: accepting and dialling, the upgrade to a secured, multiplexed
// connection, the connection table, and keep-alive.
#include <algorithm>

#include "p2p/host/host_impl.h"
#include "p2p/host/upgrader.h"
#include "util/hex.h"

namespace lodestash::p2p {

namespace {
constexpr util::Duration kTickInterval = std::chrono::seconds(1);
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

void HostImpl::acceptLoop() {
  for (;;) {
    auto raw = listener_->Accept(ctx_);
    if (!raw) {
      if (ctx_.Done() || util::Is(raw.error(), ErrListenerClosed)) return;
      limited_("accept", "p2p: accept: {}", raw.error());
      ctx_.SleepFor(std::chrono::milliseconds(100));
      continue;
    }
    // Never waits: a connection that cannot start its upgrade now is closed,
    // so stalled connections can never hold up the ones behind them.
    std::string source = SourceKey((*raw)->RemoteMultiaddr());
    if (!admitInbound(source, (*raw)->RemoteAddr())) {
      (*raw)->Close();
      continue;
    }
    try {
      std::thread([this, c = std::move(*raw), source]() mutable {
        upgradeInbound(std::move(c), source);
        std::lock_guard l(mu_);
        --pendingUpgrades_;
        if (--pendingPerSource_[source] == 0) pendingPerSource_.erase(source);
        --runningTasks_;
        cv_.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      limited_("accept", "p2p: start upgrade thread: {}", e.what());
      std::lock_guard l(mu_);
      --pendingUpgrades_;
      if (--pendingPerSource_[source] == 0) pendingPerSource_.erase(source);
      --runningTasks_;
      cv_.notify_all();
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

void HostImpl::upgradeInbound(std::unique_ptr<TcpConn> raw, std::string source) {
  (void)source;
  Multiaddr remote = raw->RemoteMultiaddr();
  auto [ctx, cancel] = util::WithTimeout(ctx_, lim_.upgradeTimeout);
  auto up = UpgradeInbound(ctx, std::move(raw), opts_.identityKey, security_);
  if (!up) {
    cancel();
    if (!ctx_.Done()) {
      limited_("upgrade", "p2p: inbound connection from {}: {}", remote.ToString(), up.error());
    }
    return;
  }
  auto c = addConn(std::move(up->conn), up->remotePeer, remote, false);
  cancel();
  if (!c && !ctx_.Done()) {
    limited_("upgrade", "p2p: inbound connection from {}: {}", remote.ToString(), c.error());
  }
}

// ---- dialling ----

util::Result<HostConnPtr> HostImpl::dial(const util::Context& ctx, const PeerId& peer,
                                         const Multiaddr& addr) {
  LS_TRY(auto raw, Dial(ctx, addr));
  Multiaddr remote = raw->RemoteMultiaddr();
  LS_TRY(auto up, UpgradeOutbound(ctx, std::move(raw), opts_.identityKey, peer, security_));
  return addConn(std::move(up.conn), up.remotePeer, remote, true);
}

util::Result<HostConnPtr> HostImpl::connFor(const util::Context& ctx, const PeerId& peer) {
  if (peer == id_) return util::Error::New("cannot connect to self");
  if (auto c = bestConn(peer)) return c;
  std::shared_ptr<std::timed_mutex> dialLock;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrHostClosed;
    auto& l = dialLocks_[peer];
    if (!l) l = std::make_shared<std::timed_mutex>();
    dialLock = l;
  }
  // One dial per peer at a time; whoever waited finds the new connection.
  std::unique_lock dl(*dialLock, std::defer_lock);
  while (!dl.try_lock_for(std::chrono::milliseconds(20))) {
    if (ctx.Done()) return *ctx.Err();
  }
  if (auto c = bestConn(peer)) return c;
  // The lock goes with the attempt when nobody else waits on it, so peers
  // that were never reached leave nothing behind.
  struct Forget {
    HostImpl& h;
    const PeerId& p;
    ~Forget() { h.forgetDialLock(p); }
  } forget{*this, peer};
  auto addrs = peerstore_.Addrs(peer);
  if (addrs.empty()) return util::Error::Wrap(ErrNoAddresses, fmt::format("dial {}", peer));
  auto [dctx, cancel] = util::WithTimeout(ctx, opts_.dialTimeout);
  std::optional<util::Error> last;
  for (const auto& a : addrs) {
    if (a.IsCircuit()) continue;  // relayed addresses need the relay client
    auto c = dial(dctx, peer, a);
    if (c) {
      cancel();
      return c;
    }
    last = util::Wrapf(c.error(), "{}", a.ToString());
    if (dctx.Done()) break;
  }
  cancel();
  if (!last) return util::Error::Wrap(ErrNoAddresses, fmt::format("dial {}", peer));
  return util::Wrapf(*last, "dial {}", peer);
}

void HostImpl::forgetDialLock(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = dialLocks_.find(peer);
  // Two owners: the table and the caller still holding it.
  if (it != dialLocks_.end() && it->second.use_count() <= 2) dialLocks_.erase(it);
}

util::Status HostImpl::Connect(const util::Context& ctx, const AddrInfo& info) {
  if (!info.id.Valid()) return util::Error::New("connect: invalid peer id");
  peerstore_.AddAddrs(info.id, info.addrs);
  LS_TRY(auto c, connFor(ctx, info.id));
  (void)c;
  return util::Ok();
}

// ---- the connection table ----

util::Result<HostConnPtr> HostImpl::addConn(ConnPtr secured, PeerId peer, Multiaddr remote,
                                            bool outbound) {
  // The upgrade agreed on yamux already; the dialler is the yamux client.
  auto conn = std::make_shared<HostConn>();
  conn->peer = peer;
  conn->remoteAddr = remote;
  conn->source = SourceKey(remote);
  conn->outbound = outbound;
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
  conn->session = YamuxSession::Start(
      std::move(secured), outbound, cfg,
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
  {
    std::lock_guard lock(mu_);
    // Not listed when the host closed or the connection already died.
    if (!closed_ && !conn->session->IsClosed()) {
      first = conns_.count(peer) == 0;
      conns_.emplace(peer, conn);
      ++connsPerSource_[conn->source];
      listed = true;
    }
  }
  if (!listed) {
    conn->session->Close();
    return util::Error::Wrap(ErrSessionClosed, "add connection");
  }
  peerstore_.MarkConnected(peer);
  if (outbound) peerstore_.AddAddrs(peer, {remote});
  if (first) {
    PeerEvent ev;
    ev.kind = PeerEvent::Kind::Connected;
    ev.peer = peer;
    ev.remoteAddr = remote.ToString();
    emit(std::move(ev));
  }
  scheduleIdentify(conn);
  return conn;
}

void HostImpl::removeConn(uint64_t connId) {
  std::optional<PeerEvent> ev;
  std::optional<PeerId> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->second->id != connId) continue;
      PeerId peer = it->first;
      std::string remote = it->second->remoteAddr.ToString();
      auto src = connsPerSource_.find(it->second->source);
      if (src != connsPerSource_.end() && --src->second == 0) connsPerSource_.erase(src);
      conns_.erase(it);
      gone = peer;
      if (conns_.count(peer) == 0) {
        ev = PeerEvent{PeerEvent::Kind::Disconnected, peer, {}, remote};
        dialLocks_.erase(peer);
      }
      break;
    }
  }
  if (gone) peerstore_.MarkDisconnected(*gone);
  if (ev) emit(std::move(*ev));
}

HostConnPtr HostImpl::bestConn(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto [b, e] = conns_.equal_range(peer);
  for (auto it = b; it != e; ++it) {
    if (!it->second->session->IsClosed()) return it->second;
  }
  return nullptr;
}

Connectedness HostImpl::ConnectednessTo(const PeerId& peer) const {
  return bestConn(peer) ? Connectedness::Connected : Connectedness::NotConnected;
}

std::vector<PeerConnInfo> HostImpl::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerConnInfo> out;
  for (const auto& [peer, c] : conns_) {
    out.push_back(PeerConnInfo{peer, c->remoteAddr.ToString(), c->outbound});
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
  while (ctx_.SleepFor(kTickInterval)) {
    std::vector<HostConnPtr> conns;
    {
      std::lock_guard lock(mu_);
      for (auto& [p, c] : conns_) conns.push_back(c);
    }
    auto now = util::Clock::now();
    for (auto& c : conns) c->session->Tick(now);
    conns.clear();
    sweepWaiting(now);
    trimConnections(now);
    peerstore_.GarbageCollect(now);
  }
}

}  // namespace lodestash::p2p
