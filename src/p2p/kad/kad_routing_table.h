// The Kademlia routing table: peers grouped into buckets by the length of the
// prefix they share with this host's key, at most k per bucket.
//
// A full bucket takes a newcomer only by evicting a replaceable peer: one that
// was added from a connection but has not yet answered one of our queries.
// Peers that answered are kept over newcomers, which protects the table from
// being flushed by a stream of fresh connections. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <vector>

#include "p2p/kad/kad_key.h"

namespace lodestash::p2p::kad {

using TimePoint = std::chrono::steady_clock::time_point;

class RoutingTable {
 public:
  enum class AddResult { kAdded, kUpdated, kRejected };

  explicit RoutingTable(PeerKey self, size_t bucketSize = kBucketSize);

  // Adds `peer` (or refreshes it when present). `replaceable` peers may later
  // be evicted by a newcomer to a full bucket; a present peer only ever loses
  // replaceability here, never regains it.
  AddResult TryAdd(const PeerKey& peer, bool replaceable, TimePoint now);
  // Removes the peer; false when it was not in the table.
  bool Remove(const PeerKey& peer);
  // Records that the peer answered a query: it becomes non-replaceable.
  void MarkUseful(const PeerKey& peer, TimePoint now);

  bool Contains(const PeerKey& peer) const;
  size_t Size() const;
  std::vector<PeerKey> All() const;
  // Up to `count` peers closest to `target`, nearest first.
  std::vector<PeerKey> NearestPeers(const KadId& target, size_t count) const;
  // Peers that have not been useful since `cutoff` (re-checked on refresh).
  std::vector<PeerKey> StalePeers(TimePoint cutoff) const;
  // The longest common prefix length of any bucket holding peers, or -1.
  int MaxCommonPrefixLen() const;

  const PeerKey& Self() const { return self_; }

 private:
  struct Entry {
    PeerKey id;
    KadId kadId;
    bool replaceable;
    TimePoint lastUseful;
  };
  const PeerKey self_;
  const KadId selfId_;
  const size_t bucketSize_;
  mutable std::mutex mu_;
  std::array<std::vector<Entry>, 256> buckets_;  // guarded by mu_, index = common prefix length
  size_t size_ = 0;                             // guarded by mu_
};

}  // namespace lodestash::p2p::kad
