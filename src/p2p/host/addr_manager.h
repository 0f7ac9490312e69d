// AddrManager: the addresses this host can be reached at, by where they come
// from, and the set it advertises (identify, the DHT, status).
//
//   - listen: the listeners' bound addresses; an unspecified one (0.0.0.0)
//     stands for one address per IPv4 interface that is up. Interfaces are
//     read when the listen addresses are set and on RefreshInterfaces (the
//     host calls it about once a minute), never on a plain read.
//   - observed: what peers report seeing of us (identify's observedAddr),
//     counted by distinct observer (an IPv4 address or an IPv6 /64, so one
//     party counts once). A peer can claim anything, so an observed address
//     is advertised only once `observedThreshold` observers agree;
//     ObservedAddrs hands out the less certain ones for uses that only try
//     them (a hole punch). Observations expire after `observedTtl`.
//   - mapped: external addresses a NAT gateway mapped for us (port mapping).
//   - relay: circuit addresses of the relays that hold a reservation for us.
//
// Advertised (Addrs): listen, then mapped, then confirmed observed, then
// relay addresses, without duplicates.
//
// Change events: Subscribe registers a callback that runs after every change
// of the advertised set with the new set, on the thread that made the change.
// Deliveries are serialised and each carries the set current at delivery, so
// a subscriber never sees an older set after a newer one. A callback must not
// block for long and must not change this manager's addresses.
//
// Bounded: at most maxObserved observed addresses with at most
// maxObserversPerAddr observers each; further ones are dropped (the least
// observed address gives way to a new one only once it has expired).
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "p2p/core/multiaddr.h"
#include "util/context.h"
#include "util/thread_annotations.h"

namespace lodestash::p2p {

struct AddrManagerOptions {
  size_t observedThreshold = 4;
  size_t maxObserved = 32;
  size_t maxObserversPerAddr = 16;
  util::Duration observedTtl = std::chrono::minutes(30);
  // Reads the IPv4 addresses of the interfaces that are up (tests replace it).
  std::function<std::vector<std::string>()> interfaces;
};

class AddrManager {
 public:
  using Callback = std::function<void(const std::vector<Multiaddr>& advertised)>;

  AddrManager() : AddrManager(AddrManagerOptions{}) {}
  explicit AddrManager(AddrManagerOptions opts);

  // The listeners' bound addresses (replacing the previous ones).
  void SetListenAddrs(std::vector<Multiaddr> bound);
  // Re-reads the interfaces behind unspecified listen addresses; notifies
  // when that changed the set.
  void RefreshInterfaces();
  // `observer` (a source key) saw us at `observed` (an IP/TCP address; a
  // trailing /p2p is dropped, anything else is ignored).
  void AddObserved(const Multiaddr& observed, const std::string& observer,
                   util::Clock::time_point now);
  // Drops observations older than observedTtl.
  void Expire(util::Clock::time_point now);
  void SetMapped(std::vector<Multiaddr> addrs);
  void SetRelayAddrs(std::vector<Multiaddr> addrs);

  // The advertised set (see above).
  std::vector<Multiaddr> Addrs() const;
  // Listen addresses with unspecified ones expanded.
  std::vector<Multiaddr> ListenAddrs() const;
  // Observed addresses with at least `minObservers` observers, most observed
  // first.
  std::vector<Multiaddr> ObservedAddrs(size_t minObservers = 1) const;
  std::vector<Multiaddr> MappedAddrs() const;
  std::vector<Multiaddr> RelayAddrs() const;

  uint64_t Subscribe(Callback cb);
  void Unsubscribe(uint64_t id);

 private:
  struct Observed {
    std::map<std::string, util::Clock::time_point> observers;  // observer -> last report
  };
  std::vector<Multiaddr> expandLocked() const REQUIRES(mu_);
  std::vector<Multiaddr> advertisedLocked() const REQUIRES(mu_);
  std::vector<Multiaddr> observedLocked(size_t minObservers) const REQUIRES(mu_);
  // Delivers the current set to every subscriber when it differs from the
  // last one delivered.
  void notify();

  const AddrManagerOptions opts_;
  mutable std::mutex mu_;
  std::vector<Multiaddr> bound_ GUARDED_BY(mu_);
  std::vector<std::string> interfaces_ GUARDED_BY(mu_);
  std::map<Multiaddr, Observed> observed_ GUARDED_BY(mu_);
  std::vector<Multiaddr> mapped_ GUARDED_BY(mu_);
  std::vector<Multiaddr> relay_ GUARDED_BY(mu_);
  std::map<uint64_t, Callback> subscribers_ GUARDED_BY(mu_);
  uint64_t nextSubscriber_ GUARDED_BY(mu_) = 1;

  std::mutex notifyMu_;  // serialises deliveries
  std::vector<Multiaddr> delivered_ GUARDED_BY(notifyMu_);
};

// The IPv4 addresses of the interfaces that are up, 127.0.0.1 included.
std::vector<std::string> InterfaceIPv4Addrs();

}  // namespace lodestash::p2p
