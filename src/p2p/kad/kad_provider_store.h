// Provider records: which peers announced that they hold a content key.
//
// Bounded on every axis a remote peer controls: providers per key, records
// per announcing peer, records in total, and addresses kept per provider.
// A full store never refuses everyone: room is made by evicting, so a few
// identities flooding the store cannot lock honest records out.
//   - A peer at its quota swaps its record farthest from this host's ID
//     for a closer new one (a farther one is refused).
//   - A full store takes the record farthest from this host's ID away from
//     the peer holding the most records (of equals, the one first seen
//     last): floods are evicted before the records of ordinary providers.
//   - A full key drops the record of the peer first seen last; once every
//     provider of the key has been known for settledAfter, a newcomer is
//     refused for that key, so providers that have been around keep their
//     place.
// This host's own records are never evicted. A record lives 48 hours after
// it was last announced. Time is passed in, so expiry is tested with a fake
// clock. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/kad/kad_key.h"
#include "util/error.h"

namespace lodestash::p2p::kad {

inline const util::Error ErrProviderStoreFull = util::Error::New("provider store full");
inline const util::Error ErrProviderPeerQuota =
    util::Error::New("provider quota of peer exhausted");
inline const util::Error ErrProviderKeyFull =
    util::Error::New("key has its most providers, all known longer");

struct ProviderLimits {
  size_t maxPerKey = 100;
  size_t maxPerPeer = 100000;
  size_t maxTotal = 500000;
  size_t maxAddrsPerProvider = 16;
  size_t maxAddrLen = 256;
  std::chrono::nanoseconds validity = std::chrono::hours(48);
  std::chrono::nanoseconds settledAfter = std::chrono::hours(1);
};

struct ProviderRecord {
  PeerKey peer;
  std::vector<std::string> addrs;  // binary multiaddrs, as last announced
};

class ProviderStore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `self` is this host's binary peer ID: closeness is measured from it, and
  // its own records are never evicted.
  explicit ProviderStore(ProviderLimits limits = {}, PeerKey self = {});

  // Records `peer` as a provider of `key` at `now` and replaces its known
  // addresses with `addrs` when any are given; refreshing a record always
  // works. When a bound is reached, room is made as described above, or the
  // record is refused: ErrProviderPeerQuota (the peer's own records are all
  // closer), ErrProviderKeyFull (every provider of the key is settled and
  // was seen before this peer), ErrProviderStoreFull (only this host's own records
  // are left to evict).
  util::Status Add(const std::string& key, const PeerKey& peer,
                   const std::vector<std::string>& addrs, TimePoint now);
  // Live providers of `key`, most recently announced first, at most `max`.
  std::vector<ProviderRecord> Get(const std::string& key, TimePoint now,
                                  size_t max = SIZE_MAX) const;
  // Drops expired records; returns how many.
  size_t Expire(TimePoint now);
  size_t Size() const;
  // Records held for `peer`.
  size_t RecordsOf(const PeerKey& peer) const;

 private:
  // A peer's records ordered by closeness of their key to this host. The
  // key string is the one in byKey_ (node keys stay put).
  using Ranked = std::set<std::pair<KadId, const std::string*>>;
  struct PeerSlot {
    std::vector<std::string> addrs;
    TimePoint firstSeen{};
    Ranked keys;
  };
  using PeerMap = std::unordered_map<PeerKey, PeerSlot>;
  struct Rec {
    PeerMap::iterator peer;  // unordered_map iterators stay valid across inserts
    TimePoint received;
  };
  using KeyMap = std::unordered_map<std::string, std::vector<Rec>>;
  // Peers by records held, most first; of equals, the one first seen last.
  struct Heavier {
    bool operator()(const std::tuple<size_t, TimePoint, PeerKey>& a,
                    const std::tuple<size_t, TimePoint, PeerKey>& b) const {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
      if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
      return std::get<2>(a) < std::get<2>(b);
    }
  };

  KadId distanceOf(const std::string& key) const { return Distance(KadIdOf(key), selfId_); }
  // Removes record `i` of the key's list (and the key when it empties).
  void dropRecord(KeyMap::iterator key, size_t i);
  // Drops `peer`'s record farthest from this host.
  void dropFarthest(PeerMap::iterator peer);
  void reweigh(PeerMap::iterator peer, size_t before);

  const ProviderLimits limits_;
  const PeerKey self_;
  const KadId selfId_;
  mutable std::mutex mu_;
  KeyMap byKey_;                                                      // guarded by mu_
  PeerMap peers_;                                                     // guarded by mu_
  std::set<std::tuple<size_t, TimePoint, PeerKey>, Heavier> weight_;  // guarded by mu_; not self
  size_t total_ = 0;                                                  // guarded by mu_
};

}  // namespace lodestash::p2p::kad
