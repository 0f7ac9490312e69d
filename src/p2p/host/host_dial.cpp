// Dialling: which connection serves a peer, dialling its addresses in
// parallel with staggered starts, hole punches, and waiting for a direct
// connection when only a limited one is open.
#include <algorithm>

#include "p2p/host/host_impl.h"

namespace lodestash::p2p {

namespace {

// Errors kept from failed attempts for the message of a failed dial.
constexpr size_t kMaxDialErrors = 4;

// An IP/TCP address without a peer id: the key of a punch.
Multiaddr PunchKey(const Multiaddr& a) { return a.WithoutPeerId(); }

}  // namespace

std::shared_ptr<Transport> HostImpl::transportFor(const Multiaddr& addr) const {
  std::lock_guard lock(mu_);
  for (const auto& t : transports_) {
    if (t->CanDial(addr)) return t;
  }
  return nullptr;
}

void HostImpl::forgetDialLock(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = dialLocks_.find(peer);
  // Two owners: the table and the caller still holding it.
  if (it != dialLocks_.end() && it->second.use_count() <= 2) dialLocks_.erase(it);
}

std::optional<std::pair<PeerId, bool>> HostImpl::punchRoleFor(const Multiaddr& remote) {
  std::lock_guard lock(mu_);
  auto it = punches_.find(PunchKey(remote));
  if (it == punches_.end()) return std::nullopt;
  ++it->second.upgrading;
  return std::make_pair(it->second.peer, it->second.initiator);
}

void HostImpl::punchUpgradeDone(const Multiaddr& remote) {
  std::lock_guard lock(mu_);
  auto it = punches_.find(PunchKey(remote));
  if (it != punches_.end() && it->second.upgrading > 0) --it->second.upgrading;
  cv_.notify_all();
}

util::Result<HostConnPtr> HostImpl::waitDirect(const util::Context& ctx, const PeerId& peer) {
  HostConnPtr found;
  std::unique_lock lock(mu_);
  ctx.Wait(cv_, lock, [&] {
    if (closed_) return true;
    auto [b, e] = conns_.equal_range(peer);
    for (auto it = b; it != e; ++it) {
      if (!it->second->limited && !it->second->session->IsClosed()) found = it->second;
    }
    return found != nullptr;
  });
  if (found) return found;
  if (closed_) return ErrHostClosed;
  return util::Wrapf(ErrLimitedConn, "no direct connection to {} within the dial deadline", peer);
}

util::Result<HostConnPtr> HostImpl::dialAddrs(const util::Context& ctx, const PeerId& peer,
                                              const std::vector<Multiaddr>& addrs,
                                              const DialPrefs& prefs) {
  const bool punch = prefs.punchInitiator.has_value();
  struct Winner {
    Upgraded up;
    RawConn meta;  // without its connection, which the upgrade took
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Winner> winner;
    bool directAppeared = false;  // a direct connection came up meanwhile
    size_t running = 0;
    std::vector<util::Error> errors;
  };
  // Shared with the watcher below, which addConn may still be running after
  // this call returned.
  auto shared = std::make_shared<Shared>();
  Shared& sh = *shared;
  auto [dctx, cancelAll] = util::WithCancel(ctx);
  // A direct connection that comes up some other way (the peer dialled us,
  // a hole punch) ends an ordinary dial at once: its slow addresses need not
  // be waited for.
  uint64_t watch = 0;
  if (!punch) {
    std::lock_guard lock(mu_);
    watch = nextWatch_++;
    directWatchers_.emplace(peer, std::make_pair(watch, [shared] {
                              std::lock_guard l(shared->mu);
                              shared->directAppeared = true;
                              shared->cv.notify_all();
                            }));
  }

  if (punch) {
    std::lock_guard lock(mu_);
    for (const auto& a : addrs) {
      punches_.emplace(PunchKey(a), Punch{peer, *prefs.punchInitiator, 0});
    }
  }

  auto attempt = [&, dctx = dctx](Multiaddr addr) {
    auto fail = [&](const util::Error& e) {
      std::lock_guard l(sh.mu);
      if (sh.errors.size() < kMaxDialErrors) sh.errors.push_back(util::Wrapf(e, "{}", addr));
    };
    auto t = transportFor(addr);
    if (!t) {
      fail(util::Error::New("no transport"));
    } else {
      TransportDialOptions o;
      o.peer = peer;
      o.requireListenPort = punch;
      auto [actx, acancel] = util::WithTimeout(dctx, opts_.dialAttemptTimeout);
      auto raw = t->Dial(actx, addr, o);
      acancel();
      if (!raw) {
        fail(raw.error());
      } else {
        auto [uctx, ucancel] = util::WithTimeout(dctx, lim_.upgradeTimeout);
        bool initiator = punch ? *prefs.punchInitiator : true;
        RawConn meta;
        meta.local = raw->local;
        meta.remote = raw->remote;
        meta.relayed = raw->relayed;
        meta.limited = raw->limited;
        meta.limit = raw->limit;
        meta.peer = peer;
        auto up = Upgrade(uctx, std::move(raw->conn), opts_.identityKey, initiator, peer, security_);
        ucancel();
        if (!up) {
          fail(up.error());
        } else {
          std::lock_guard l(sh.mu);
          if (!sh.winner) {
            sh.winner = Winner{std::move(*up), std::move(meta)};
          } else {
            up->conn->Close();  // a loser that completed anyway
          }
        }
      }
    }
    std::lock_guard l(sh.mu);
    --sh.running;
    sh.cv.notify_all();
  };

  std::vector<std::thread> threads;
  {
    std::unique_lock l(sh.mu);
    size_t next = 0;
    auto nextStart = util::Clock::now();
    const size_t parallel = std::max<size_t>(1, opts_.dialParallel);
    while (!sh.winner && !sh.directAppeared && !dctx.Done()) {
      auto now = util::Clock::now();
      bool due = now >= nextStart || sh.running == 0;
      if (next < addrs.size() && sh.running < parallel && due) {
        ++sh.running;
        try {
          threads.emplace_back(attempt, addrs[next]);
        } catch (const std::system_error& e) {
          --sh.running;
          sh.errors.push_back(util::Errorf("start dial thread: {}", e.what()));
          break;
        }
        ++next;
        nextStart = now + (punch ? util::Duration::zero() : opts_.dialStagger);
        continue;
      }
      if (next == addrs.size() && sh.running == 0) break;  // every attempt failed
      if (next == addrs.size()) {
        // Nothing left to start: wait for the running ones.
        dctx.Wait(sh.cv, l, [&] { return sh.winner || sh.directAppeared || sh.running == 0; });
      } else if (sh.running < parallel) {
        // The next start is due at nextStart, or as soon as all have failed.
        auto [wctx, wcancel] = util::WithDeadline(dctx, nextStart);
        wctx.Wait(sh.cv, l, [&] { return sh.winner || sh.directAppeared || sh.running == 0; });
      } else {
        dctx.Wait(sh.cv, l,
                  [&] { return sh.winner || sh.directAppeared || sh.running < parallel; });
      }
    }
  }
  cancelAll();  // the others stop; the ones that complete anyway are closed
  for (auto& t : threads) t.join();
  if (!punch) {
    std::lock_guard lock(mu_);
    auto [b, e] = directWatchers_.equal_range(peer);
    for (auto it = b; it != e; ++it) {
      if (it->second.first == watch) {
        directWatchers_.erase(it);
        break;
      }
    }
  }

  std::optional<Winner> winner = std::move(sh.winner);
  if (punch) {
    // A dial that found its four-tuple taken lost to the peer's dial, which
    // our listener accepted: that connection is the punch.
    bool clash = std::any_of(sh.errors.begin(), sh.errors.end(), [](const util::Error& e) {
      return util::IsErrno(e, EADDRNOTAVAIL) || util::IsErrno(e, EADDRINUSE);
    });
    std::unique_lock lock(mu_);
    if (!winner) {
      // Our own dials lost to the peer's, which our listener accepted (and
      // upgrades in our role): wait for those upgrades to end, or with a
      // clash for the connection to come up.
      ctx.Wait(cv_, lock, [&] {
        size_t upgrading = 0;
        for (const auto& a : addrs) {
          auto [b, e] = punches_.equal_range(PunchKey(a));
          for (auto it = b; it != e; ++it) upgrading += it->second.upgrading;
        }
        if (closed_) return true;
        if (clash) {
          auto [b, e] = conns_.equal_range(peer);
          for (auto it = b; it != e; ++it) {
            if (it->second->kind != ConnKind::Relayed && !it->second->session->IsClosed()) {
              return true;
            }
          }
          return false;
        }
        return upgrading == 0;
      });
    }
    for (const auto& a : addrs) {
      auto [b, e] = punches_.equal_range(PunchKey(a));
      for (auto it = b; it != e; ++it) {
        if (it->second.peer == peer) {
          punches_.erase(it);
          break;
        }
      }
    }
  }
  if (!winner && sh.directAppeared) {
    if (auto c = bestConn(peer, false, true)) return c;
  }
  if (!winner) {
    if (punch) {
      // The connection our listener accepted from a punched address is the
      // punch, even if it came before we knew of the punch.
      std::lock_guard lock(mu_);
      auto [b, e] = conns_.equal_range(peer);
      for (auto it = b; it != e; ++it) {
        const HostConnPtr& c = it->second;
        if (c->kind == ConnKind::Relayed || c->session->IsClosed()) continue;
        Multiaddr remote = PunchKey(c->remoteAddr);
        if (std::any_of(addrs.begin(), addrs.end(),
                        [&](const Multiaddr& a) { return PunchKey(a) == remote; })) {
          c->kind = ConnKind::HolePunched;
          return c;
        }
      }
      for (auto it = b; it != e; ++it) {
        if (it->second->kind != ConnKind::Relayed && !it->second->session->IsClosed()) {
          return it->second;
        }
      }
    }
    if (sh.errors.empty()) {
      if (ctx.Done()) return util::Wrapf(*ctx.Err(), "dial {}", peer);
      return util::Error::Wrap(ErrNoAddresses, fmt::format("dial {}", peer));
    }
    return util::Wrapf(sh.errors.front(), "dial {}", peer);
  }
  ConnRole role;
  role.initiator = punch ? *prefs.punchInitiator : true;
  role.outbound = true;
  role.kind =
      winner->meta.relayed ? ConnKind::Relayed : (punch ? ConnKind::HolePunched : ConnKind::Direct);
  role.limited = winner->meta.limited;
  role.limit = winner->meta.limit;
  return addConn(std::move(winner->up), winner->meta, role);
}

util::Result<HostConnPtr> HostImpl::connFor(const util::Context& ctx, const PeerId& peer,
                                            const DialPrefs& prefs) {
  if (peer == id_) return util::Error::New("cannot connect to self");
  const bool direct = prefs.forceDirect;
  if (auto c = bestConn(peer, prefs.allowLimited && !direct, direct)) return c;
  // Dials end with the host too.
  util::LinkedContext life(ctx, ctx_);
  auto [dctx, cancel] = util::WithTimeout(life.Get(), opts_.dialTimeout);
  std::shared_ptr<std::timed_mutex> dialLock;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrHostClosed;
    auto& l = dialLocks_[peer];
    if (!l) l = std::make_shared<std::timed_mutex>();
    dialLock = l;
  }
  util::Result<HostConnPtr> result = util::Error::New("not dialled");
  bool haveLimited = false;
  {
    // One dial per peer at a time; whoever waited finds the new connection.
    std::unique_lock dl(*dialLock, std::defer_lock);
    while (!dl.try_lock_for(std::chrono::milliseconds(20))) {
      if (dctx.Done()) {
        forgetDialLock(peer);
        return *dctx.Err();
      }
    }
    // The lock goes with the attempt when nobody else waits on it, so peers
    // that were never reached leave nothing behind.
    struct Forget {
      HostImpl& h;
      const PeerId& p;
      ~Forget() { h.forgetDialLock(p); }
    } forget{*this, peer};
    if (auto c = bestConn(peer, prefs.allowLimited && !direct, direct)) return c;
    haveLimited = bestConn(peer, true) != nullptr;
    // Direct addresses first; circuit addresses only when they can give
    // what is missing (no connection at all, not a second limited one).
    std::vector<Multiaddr> ranked, circuits;
    for (const auto& a : peerstore_.Addrs(peer)) {
      if (!transportFor(a)) continue;
      (a.IsCircuit() ? circuits : ranked).push_back(a);
    }
    if (!direct && !haveLimited) ranked.insert(ranked.end(), circuits.begin(), circuits.end());
    if (ranked.empty()) {
      result = util::Error::Wrap(ErrNoAddresses, fmt::format("dial {}", peer));
    } else {
      result = dialAddrs(dctx, peer, ranked, prefs);
    }
  }
  if (result.ok() && (!(*result)->limited || prefs.allowLimited)) return result;
  if (prefs.allowLimited || direct) return result;
  // Only a limited connection (just made, or open already): a direct one
  // may still come from a hole punch.
  if (!result.ok() && !haveLimited) return result;
  return waitDirect(dctx, peer);
}

util::Status HostImpl::Connect(const util::Context& ctx, const AddrInfo& info,
                               const ConnectOptions& opts) {
  if (!info.id.Valid()) return util::Error::New("connect: invalid peer id");
  if (opts.holePunchInitiator) {
    if (info.id == id_) return util::Error::New("cannot connect to self");
    if (bestConn(info.id, false, true)) return util::Ok();
    // A punch dials exactly the addresses agreed, not the peerstore's.
    std::vector<Multiaddr> addrs;
    for (const auto& a : info.addrs) {
      if (!a.IsCircuit() && transportFor(a)) addrs.push_back(a);
    }
    if (addrs.empty()) return util::Error::Wrap(ErrNoAddresses, fmt::format("dial {}", info.id));
    util::LinkedContext life(ctx, ctx_);
    auto [dctx, cancel] = util::WithTimeout(life.Get(), opts_.dialTimeout);
    DialPrefs p;
    p.allowLimited = false;
    p.forceDirect = true;
    p.punchInitiator = opts.holePunchInitiator;
    LS_TRY(auto c, dialAddrs(dctx, info.id, addrs, p));
    (void)c;
    return util::Ok();
  }
  peerstore_.AddAddrs(info.id, info.addrs);
  DialPrefs p;
  p.forceDirect = opts.forceDirect;
  p.allowLimited = !opts.forceDirect;
  LS_TRY(auto c, connFor(ctx, info.id, p));
  (void)c;
  return util::Ok();
}

}  // namespace lodestash::p2p
