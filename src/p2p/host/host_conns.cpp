// Connections: accepting and dialling, the upgrade to a secured, multiplexed
// connection, the connection table, and keep-alive.
#include <algorithm>

#include "p2p/host/host_impl.h"
#include "p2p/host/upgrader.h"

namespace lodestash::p2p {

namespace {
constexpr util::Duration kTickInterval = std::chrono::seconds(1);
}  // namespace

// ---- accepting ----

void HostImpl::acceptLoop() {
  for (;;) {
    auto raw = listener_->Accept(ctx_);
    if (!raw) {
      if (ctx_.Done() || util::Is(raw.error(), ErrListenerClosed)) return;
      opts_.log("p2p: accept: {}", raw.error());
      ctx_.SleepFor(std::chrono::milliseconds(100));
      continue;
    }
    std::unique_lock lock(mu_);
    // Bound the upgrades in flight; further peers wait in the accept queue.
    cv_.wait(lock, [&] { return closed_ || pendingUpgrades_ < kMaxPendingUpgrades; });
    if (closed_) return;
    ++pendingUpgrades_;
    ++runningTasks_;
    lock.unlock();
    std::thread([this, c = std::move(*raw)]() mutable {
      upgradeInbound(std::move(c));
      std::lock_guard l(mu_);
      --pendingUpgrades_;
      --runningTasks_;
      cv_.notify_all();
    }).detach();
  }
}

void HostImpl::upgradeInbound(std::unique_ptr<TcpConn> raw) {
  Multiaddr remote = raw->RemoteMultiaddr();
  auto [ctx, cancel] = util::WithTimeout(ctx_, kUpgradeTimeout);
  auto up = UpgradeInbound(ctx, std::move(raw), opts_.identityKey);
  if (!up) {
    cancel();
    if (!ctx_.Done()) opts_.log("p2p: inbound connection from {}: {}", remote.ToString(), up.error());
    return;
  }
  auto c = addConn(std::move(up->conn), up->remotePeer, remote, false);
  cancel();
  if (!c && !ctx_.Done()) {
    opts_.log("p2p: inbound connection from {}: {}", remote.ToString(), c.error());
  }
}

// ---- dialling ----

util::Result<HostConnPtr> HostImpl::dial(const util::Context& ctx, const PeerId& peer,
                                         const Multiaddr& addr) {
  LS_TRY(auto raw, Dial(ctx, addr));
  Multiaddr remote = raw->RemoteMultiaddr();
  LS_TRY(auto up, UpgradeOutbound(ctx, std::move(raw), opts_.identityKey, peer));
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
  conn->outbound = outbound;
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
  conn->session = YamuxSession::Start(
      std::move(secured), outbound, cfg,
      [weakHost, weakConn](YamuxStreamPtr s) {
        auto host = weakHost.lock();
        auto c = weakConn.lock();
        if (host && c) host->onInboundStream(c, std::move(s));
        else s->Reset();
      },
      [weakHost, connId](const util::Error&) {
        if (auto host = weakHost.lock()) host->removeConn(connId);
      },
      opts_.log);

  bool first = false, listed = false;
  {
    std::lock_guard lock(mu_);
    // Not listed when the host closed or the connection already died.
    if (!closed_ && !conn->session->IsClosed()) {
      first = conns_.count(peer) == 0;
      conns_.emplace(peer, conn);
      listed = true;
    }
  }
  if (!listed) {
    conn->session->Close();
    return util::Error::Wrap(ErrSessionClosed, "add connection");
  }
  if (outbound) peerstore_.AddAddrs(peer, {remote});
  if (first) {
    PeerEvent ev;
    ev.kind = PeerEvent::Kind::Connected;
    ev.peer = peer;
    ev.remoteAddr = remote.ToString();
    emit(std::move(ev));
  }
  if (!pool_.Submit([weak = weak_from_this(), conn] {
        if (auto self = weak.lock()) self->identifyPeer(conn);
      })) {
    opts_.log("p2p: no free handler to identify {}", peer);
  }
  return conn;
}

void HostImpl::removeConn(uint64_t connId) {
  std::optional<PeerEvent> ev;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->second->id != connId) continue;
      PeerId peer = it->first;
      std::string remote = it->second->remoteAddr.ToString();
      conns_.erase(it);
      if (conns_.count(peer) == 0) {
        ev = PeerEvent{PeerEvent::Kind::Disconnected, peer, {}, remote};
        dialLocks_.erase(peer);
      }
      break;
    }
  }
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
  }
}

}  // namespace lodestash::p2p
