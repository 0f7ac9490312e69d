// Provider records: which peers announced that they hold a content key.
//
// Bounded on every axis a remote peer controls: providers per key, records
// per announcing peer, records in total, and addresses kept per provider.
// A record lives 48 hours after it was last announced. Time is passed in, so
// expiry is tested with a fake clock. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/kad/kad_key.h"
#include "util/error.h"

namespace lodestash::p2p::kad {

inline const util::Error ErrProviderStoreFull = util::Error::New("provider store full");
inline const util::Error ErrProviderPeerQuota = util::Error::New("provider quota of peer exhausted");

struct ProviderLimits {
  size_t maxPerKey = 100;
  size_t maxPerPeer = 100000;
  size_t maxTotal = 500000;
  size_t maxAddrsPerProvider = 16;
  size_t maxAddrLen = 256;
  std::chrono::nanoseconds validity = std::chrono::hours(48);
};

struct ProviderRecord {
  PeerKey peer;
  std::vector<std::string> addrs;  // binary multiaddrs, as last announced
};

class ProviderStore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit ProviderStore(ProviderLimits limits = {}) : limits_(limits) {}

  // Records `peer` as a provider of `key` at `now` and replaces its known
  // addresses with `addrs` when any are given. A full key drops its oldest
  // record; a full store or an exhausted per-peer quota refuses new records
  // (ErrProviderStoreFull, ErrProviderPeerQuota) while refreshing existing
  // ones still works.
  util::Status Add(const std::string& key, const PeerKey& peer,
                   const std::vector<std::string>& addrs, TimePoint now);
  // Live providers of `key`, most recently announced first, at most `max`.
  std::vector<ProviderRecord> Get(const std::string& key, TimePoint now,
                                  size_t max = SIZE_MAX) const;
  // Drops expired records; returns how many.
  size_t Expire(TimePoint now);
  size_t Size() const;

 private:
  struct PeerSlot {
    std::vector<std::string> addrs;
    size_t records = 0;
  };
  using PeerMap = std::unordered_map<PeerKey, PeerSlot>;
  struct Rec {
    PeerMap::iterator peer;  // unordered_map iterators stay valid across inserts
    TimePoint received;
  };
  void dropRecord(std::vector<Rec>& recs, size_t i);

  const ProviderLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<Rec>> byKey_;  // guarded by mu_
  PeerMap peers_;                                            // guarded by mu_
  size_t total_ = 0;                                         // guarded by mu_
};

}  // namespace lodestash::p2p::kad
