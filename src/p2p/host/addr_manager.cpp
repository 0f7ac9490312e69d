/*
 * Keeps the addresses a host can be reached at and tells subscribers when the combined list
 * changes. Four sources feed it: bound listen addresses, mapped addresses, addresses that other
 * peers report seeing, and relay addresses. Methods that change a source do so under mu_ and
 * release it before calling notify, which rebuilds the list and compares it with the last one
 * delivered. The helpers ending in Locked expect mu_ to be held already. Time is passed in by the
 * caller, so observations age out only when Expire runs or a full table makes AddObserved look for
 * room.
 */
#include "p2p/host/addr_manager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace lodestash::p2p {

namespace {

// Matches IPv4 alone: an address starting with the IPv6 wildcard is not expanded and goes into the
// list as bound.
bool Unspecified4(const Multiaddr& a) {
  const auto& c = a.Components();
  return !c.empty() && c[0].code == kProtoIp4 && c[0].value == Bytes(4, 0);
}

void AppendUnique(std::vector<Multiaddr>& out, const Multiaddr& a) {
  if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
}

// An IP/TCP address without anything after the port.
bool IpTcp(const Multiaddr& a) {
  const auto& c = a.Components();
  return c.size() == 2 && (c[0].code == kProtoIp4 || c[0].code == kProtoIp6) &&
         c[1].code == kProtoTcp;
}

}  // namespace

std::vector<std::string> InterfaceIPv4Addrs() {
  std::vector<std::string> ips;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // ifa_addr may be null for an interface without an address, so that test must come before
      // the family is read.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
      char buf[INET_ADDRSTRLEN];
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) ips.emplace_back(buf);
    }
    ::freeifaddrs(list);
  }
  // Loopback is added even when getifaddrs fails, so the result is never empty.
  if (std::find(ips.begin(), ips.end(), "127.0.0.1") == ips.end()) ips.push_back("127.0.0.1");
  return ips;
}

AddrManager::AddrManager(AddrManagerOptions opts) : opts_(std::move(opts)) {}

void AddrManager::SetListenAddrs(std::vector<Multiaddr> bound) {
  bool anyUnspecified = std::any_of(bound.begin(), bound.end(), Unspecified4);
  std::vector<std::string> ifs;
  // Interfaces are listed before mu_ is taken, so a slow system call or supplied callback does not
  // block readers.
  if (anyUnspecified) ifs = opts_.interfaces ? opts_.interfaces() : InterfaceIPv4Addrs();
  {
    std::lock_guard lock(mu_);
    bound_ = std::move(bound);
    interfaces_ = std::move(ifs);
  }
  notify();
}

void AddrManager::RefreshInterfaces() {
  {
    std::lock_guard lock(mu_);
    if (std::none_of(bound_.begin(), bound_.end(), Unspecified4)) return;
  }
  auto ifs = opts_.interfaces ? opts_.interfaces() : InterfaceIPv4Addrs();
  {
    std::lock_guard lock(mu_);
    if (ifs == interfaces_) return;
    interfaces_ = std::move(ifs);
  }
  notify();
}

void AddrManager::AddObserved(const Multiaddr& observed, const std::string& observer,
                              util::Clock::time_point now) {
  Multiaddr a = observed.WithoutPeerId();
  if (!IpTcp(a) || observer.empty()) return;
  {
    std::lock_guard lock(mu_);
    auto it = observed_.find(a);
    if (it == observed_.end()) {
      if (observed_.size() >= opts_.maxObserved) {
        // Room only from an address whose every observation has expired.
        for (auto e = observed_.begin(); e != observed_.end();) {
          // A single observation still within observedTtl keeps its address; if nothing can go,
          // the new address is dropped.
          bool stale =
              std::all_of(e->second.observers.begin(), e->second.observers.end(),
                          [&](const auto& o) { return now - o.second > opts_.observedTtl; });
          e = stale ? observed_.erase(e) : std::next(e);
        }
        if (observed_.size() >= opts_.maxObserved) return;
      }
      it = observed_.emplace(a, Observed{}).first;
    }
    auto& obs = it->second.observers;
    // A known observer merely has its time refreshed below and evicts nobody.
    if (obs.count(observer) == 0 && obs.size() >= opts_.maxObserversPerAddr) {
      // Past the cap a newcomer replaces the observer heard from longest ago,
      // so the count stays at the cap while the address is kept fresh.
      auto oldest = std::min_element(
          obs.begin(), obs.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
      obs.erase(oldest);
    }
    obs[observer] = now;
  }
  notify();
}

void AddrManager::Expire(util::Clock::time_point now) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    for (auto e = observed_.begin(); e != observed_.end();) {
      auto& obs = e->second.observers;
      for (auto o = obs.begin(); o != obs.end();) {
        // An observation exactly observedTtl old still counts. Losing one observer can take an
        // address below the advertising threshold, so any removal leads to notify.
        if (now - o->second > opts_.observedTtl) {
          o = obs.erase(o);
          changed = true;
        } else {
          ++o;
        }
      }
      e = obs.empty() ? observed_.erase(e) : std::next(e);
    }
  }
  if (changed) notify();
}

void AddrManager::SetMapped(std::vector<Multiaddr> addrs) {
  {
    std::lock_guard lock(mu_);
    mapped_ = std::move(addrs);
  }
  notify();
}

void AddrManager::SetRelayAddrs(std::vector<Multiaddr> addrs) {
  {
    std::lock_guard lock(mu_);
    relay_ = std::move(addrs);
  }
  notify();
}

std::vector<Multiaddr> AddrManager::expandLocked() const {
  std::vector<Multiaddr> out;
  for (const auto& b : bound_) {
    if (!Unspecified4(b)) {
      AppendUnique(out, b);
      continue;
    }
    auto port = b.TcpPort();
    if (!port) continue;
    for (const auto& ip : interfaces_) {
      auto a = Multiaddr::Parse("/ip4/" + ip + "/tcp/" + std::to_string(*port));
      if (a.ok()) AppendUnique(out, *a);
    }
  }
  return out;
}

std::vector<Multiaddr> AddrManager::observedLocked(size_t minObservers) const {
  std::vector<std::pair<size_t, Multiaddr>> ranked;
  for (const auto& [a, o] : observed_) {
    if (o.observers.size() >= std::max<size_t>(1, minObservers)) {
      ranked.emplace_back(o.observers.size(), a);
    }
  }
  // Most observers come first. With a minimum of 2 and counts A 3, B 1, C 4, B is left out and the
  // result is C, A; ties keep the order of observed_.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<Multiaddr> out;
  for (auto& [n, a] : ranked) out.push_back(std::move(a));
  return out;
}

std::vector<Multiaddr> AddrManager::advertisedLocked() const {
  // The order is what subscribers see: listen, mapped, observed, relay. A duplicate keeps its
  // earliest place.
  std::vector<Multiaddr> out = expandLocked();
  for (const auto& a : mapped_) AppendUnique(out, a);
  for (const auto& a : observedLocked(opts_.observedThreshold)) AppendUnique(out, a);
  for (const auto& a : relay_) AppendUnique(out, a);
  return out;
}

std::vector<Multiaddr> AddrManager::Addrs() const {
  std::lock_guard lock(mu_);
  return advertisedLocked();
}

std::vector<Multiaddr> AddrManager::ListenAddrs() const {
  std::lock_guard lock(mu_);
  return expandLocked();
}

std::vector<Multiaddr> AddrManager::ObservedAddrs(size_t minObservers) const {
  std::lock_guard lock(mu_);
  return observedLocked(minObservers);
}

std::vector<Multiaddr> AddrManager::MappedAddrs() const {
  std::lock_guard lock(mu_);
  return mapped_;
}

std::vector<Multiaddr> AddrManager::RelayAddrs() const {
  std::lock_guard lock(mu_);
  return relay_;
}

uint64_t AddrManager::Subscribe(Callback cb) {
  std::lock_guard lock(mu_);
  uint64_t id = nextSubscriber_++;
  subscribers_[id] = std::move(cb);
  return id;
}

// A notify already under way holds a copy of the callback and can still call it after this
// returns.
void AddrManager::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
}

void AddrManager::notify() {
  // Held through the callbacks so that lists arrive one at a time and in order; it also guards
  // delivered_. The snapshot is taken after this lock, so the last delivery reflects the newest
  // state. mu_ is released before the callbacks run, so they may call Addrs.
  std::lock_guard deliver(notifyMu_);
  std::vector<Multiaddr> now;
  std::vector<Callback> subs;
  {
    std::lock_guard lock(mu_);
    now = advertisedLocked();
    for (const auto& [id, cb] : subscribers_) subs.push_back(cb);
  }
  if (now == delivered_) return;
  delivered_ = now;
  for (const auto& cb : subs) cb(now);
}

}  // namespace lodestash::p2p
