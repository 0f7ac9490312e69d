/*
 * Files peers under the number of leading bits their KadId shares with this host's and answers
 * queries by scanning those buckets. Methods that take a peer work out its bucket again from its
 * key, so a peer can sit in one bucket only. That happens before mu_ is taken, as selfId_ never
 * changes; buckets_ and size_ are touched only under the lock. Peer lists are returned as copies
 * and may be out of date by the time the caller reads them.
 */
#include "p2p/kad/kad_routing_table.h"

#include <algorithm>

namespace lodestash::p2p::kad {

RoutingTable::RoutingTable(PeerKey self, size_t bucketSize)
    : self_(std::move(self)), selfId_(KadIdOf(self_)), bucketSize_(bucketSize) {}

RoutingTable::AddResult RoutingTable::TryAdd(const PeerKey& peer, bool replaceable,
                                             TimePoint now) {
  if (peer == self_) return AddResult::kRejected;
  KadId id = KadIdOf(peer);
  int cpl = CommonPrefixLen(selfId_, id);
  // A match on all 256 bits has no bucket, since the last index is 255.
  if (cpl >= 256) return AddResult::kRejected;
  std::lock_guard lock(mu_);
  auto& bucket = buckets_[cpl];
  for (auto& e : bucket) {
    if (e.id == peer) {
      // lastUseful stays as it was: being added again does not count as being useful, so it does
      // not delay eviction or staleness.
      e.replaceable = e.replaceable && replaceable;
      return AddResult::kUpdated;
    }
  }
  if (bucket.size() >= bucketSize_) {
    // Evict the replaceable peer that has gone longest without being useful.
    auto victim = bucket.end();
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
      if (it->replaceable && (victim == bucket.end() || it->lastUseful < victim->lastUseful)) {
        victim = it;
      }
    }
    // A bucketSize_ of zero also ends here, as an empty bucket offers no victim.
    if (victim == bucket.end()) return AddResult::kRejected;
    bucket.erase(victim);
    --size_;
  }
  // The time of adding serves as the first lastUseful, so a newcomer is not stale until a cutoff
  // later than that.
  bucket.push_back(Entry{peer, id, replaceable, now});
  ++size_;
  return AddResult::kAdded;
}

bool RoutingTable::Remove(const PeerKey& peer) {
  int cpl = CommonPrefixLen(selfId_, KadIdOf(peer));
  if (cpl >= 256) return false;
  std::lock_guard lock(mu_);
  auto& bucket = buckets_[cpl];
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; });
  if (it == bucket.end()) return false;
  bucket.erase(it);
  --size_;
  return true;
}

void RoutingTable::MarkUseful(const PeerKey& peer, TimePoint now) {
  int cpl = CommonPrefixLen(selfId_, KadIdOf(peer));
  if (cpl >= 256) return;
  std::lock_guard lock(mu_);
  for (auto& e : buckets_[cpl]) {
    if (e.id == peer) {
      e.replaceable = false;
      e.lastUseful = now;
      return;
    }
  }
}

bool RoutingTable::Contains(const PeerKey& peer) const {
  int cpl = CommonPrefixLen(selfId_, KadIdOf(peer));
  if (cpl >= 256) return false;
  std::lock_guard lock(mu_);
  const auto& bucket = buckets_[cpl];
  return std::any_of(bucket.begin(), bucket.end(), [&](const Entry& e) { return e.id == peer; });
}

size_t RoutingTable::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::vector<PeerKey> RoutingTable::All() const {
  std::lock_guard lock(mu_);
  std::vector<PeerKey> out;
  out.reserve(size_);
  for (const auto& bucket : buckets_) {
    for (const auto& e : bucket) out.push_back(e.id);
  }
  return out;
}

std::vector<PeerKey> RoutingTable::NearestPeers(const KadId& target, size_t count) const {
  std::vector<std::pair<KadId, const PeerKey*>> all;
  std::lock_guard lock(mu_);
  all.reserve(size_);
  for (const auto& bucket : buckets_) {
    // Pointers avoid copying every id; they hold because the lock is kept until the chosen ids are
    // copied out.
    for (const auto& e : bucket) all.emplace_back(Distance(e.kadId, target), &e.id);
  }
  size_t n = std::min(count, all.size());
  // Only the first n need to be in order, which is cheaper than sorting the whole table.
  std::partial_sort(all.begin(), all.begin() + n, all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerKey> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(*all[i].second);
  return out;
}

std::vector<PeerKey> RoutingTable::StalePeers(TimePoint cutoff) const {
  std::lock_guard lock(mu_);
  std::vector<PeerKey> out;
  for (const auto& bucket : buckets_) {
    for (const auto& e : bucket) {
      if (e.lastUseful < cutoff) out.push_back(e.id);
    }
  }
  return out;
}

int RoutingTable::MaxCommonPrefixLen() const {
  std::lock_guard lock(mu_);
  for (int i = 255; i >= 0; --i) {
    if (!buckets_[i].empty()) return i;
  }
  return -1;
}

}  // namespace lodestash::p2p::kad
