/*
 * Keeps track of who provides which key in two linked indexes: byKey_ lists the records of a key,
 * and peers_ holds a peer's addresses, first-seen time and keys sorted by distance from this host.
 * weight_ ranks the other peers by record count, so that a full store can find the heaviest, and
 * total_ counts the records. These have to change together, which is why removals go through
 * dropRecord. The public methods take mu_, and the private helpers that change records rely on it
 * being held.
 */
#include "p2p/kad/kad_provider_store.h"

#include <algorithm>

namespace lodestash::p2p::kad {

// selfId_ is computed from self_ because the argument has been moved from by then, so self_ has to
// be declared before it.
ProviderStore::ProviderStore(ProviderLimits limits, PeerKey self)
    : limits_(limits), self_(std::move(self)), selfId_(KadIdOf(self_)) {}

// Call this after the peer's key set has changed, with the size it had before. The old entry is
// found by that size and firstSeen, so firstSeen must not change while the peer has records. This
// host is left out, which keeps its records from being picked when the store is full.
void ProviderStore::reweigh(PeerMap::iterator peer, size_t before) {
  if (peer->first == self_) return;
  const TimePoint first = peer->second.firstSeen;
  if (before > 0) weight_.erase({before, first, peer->first});
  size_t now = peer->second.keys.size();
  if (now > 0) weight_.insert({now, first, peer->first});
}

// Leaves an emptied list in byKey_ for the caller to erase or refill, but erases a peer that has
// no records left, so iterators to that peer may be invalid afterwards.
void ProviderStore::dropRecord(KeyMap::iterator key, size_t i) {
  auto& recs = key->second;
  // Copied, because recs.erase destroys the record that holds it.
  auto peer = recs[i].peer;
  size_t before = peer->second.keys.size();
  peer->second.keys.erase({distanceOf(key->first), &key->first});
  recs.erase(recs.begin() + static_cast<std::ptrdiff_t>(i));
  --total_;
  reweigh(peer, before);
  if (peer->second.keys.empty()) peers_.erase(peer);
}

void ProviderStore::dropFarthest(PeerMap::iterator peer) {
  const std::string* keyStr = std::prev(peer->second.keys.end())->second;
  auto key = byKey_.find(*keyStr);
  auto& recs = key->second;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].peer != peer) continue;
    dropRecord(key, i);
    // The peer may have been erased just now, so it must not be compared again.
    break;
  }
  if (key->second.empty()) byKey_.erase(key);
}

util::Status ProviderStore::Add(const std::string& key, const PeerKey& peer,
                                const std::vector<std::string>& addrs, TimePoint now) {
  std::vector<std::string> kept;
  for (const auto& a : addrs) {
    if (kept.size() >= limits_.maxAddrsPerProvider) break;
    if (!a.empty() && a.size() <= limits_.maxAddrLen) kept.push_back(a);
  }
  std::lock_guard lock(mu_);
  // A known pair is refreshed before any limit is looked at, so a refresh works even at full
  // quota. Addresses belong to the peer, not the record, so new ones show under all its keys.
  if (auto keyIt = byKey_.find(key); keyIt != byKey_.end()) {
    for (auto& r : keyIt->second) {
      if (r.peer->first == peer) {
        r.received = now;
        if (!kept.empty()) r.peer->second.addrs = std::move(kept);
        return util::Ok();
      }
    }
  }
  const bool self = peer == self_;
  const KadId dist = distanceOf(key);
  // Also true for an equal distance. The peer must have at least one record, which holds because
  // dropRecord erases peers without any.
  auto farther = [&](PeerMap::iterator p) {
    return !(dist < std::prev(p->second.keys.end())->first);
  };

  // The peer's own quota: a closer key takes the place of its farthest.
  auto peerIt = peers_.find(peer);
  if (!self && peerIt != peers_.end() && peerIt->second.keys.size() >= limits_.maxPerPeer) {
    if (farther(peerIt)) return ErrProviderPeerQuota;
    dropFarthest(peerIt);
  }

  // A full key: the provider first seen last gives way, unless it has been
  // known for settledAfter already and the newcomer is younger still.
  auto keyIt = byKey_.find(key);
  peerIt = peers_.find(peer);
  if (keyIt != byKey_.end() && keyIt->second.size() >= limits_.maxPerKey) {
    TimePoint mine = peerIt == peers_.end() ? now : peerIt->second.firstSeen;
    std::optional<size_t> youngest;
    auto& recs = keyIt->second;
    for (size_t i = 0; i < recs.size(); ++i) {
      if (recs[i].peer->first == self_) continue;
      if (!youngest || recs[i].peer->second.firstSeen > recs[*youngest].peer->second.firstSeen) {
        youngest = i;
      }
    }
    if (!youngest) return ErrProviderKeyFull;
    TimePoint theirs = recs[*youngest].peer->second.firstSeen;
    // With three places and settledAfter at 1h, peers first seen at 0, 1 and 2 s fill a key. One
    // arriving at 3 s replaces the one from 2 s, which is only 1 s old; a newcomer at 2h is
    // refused, as the youngest is by then past 1h.
    if (!self && theirs <= mine && now - theirs >= limits_.settledAfter) return ErrProviderKeyFull;
    dropRecord(keyIt, *youngest);
  }

  // A full store: the heaviest peer gives up its farthest record.
  peerIt = peers_.find(peer);
  if (total_ >= limits_.maxTotal) {
    if (weight_.empty()) return ErrProviderStoreFull;  // only our own records
    auto heavy = peers_.find(std::get<2>(*weight_.begin()));
    // When the heaviest peer is the one adding, it may only trade its farthest record for a closer
    // key.
    if (heavy == peerIt && farther(heavy)) return ErrProviderPeerQuota;
    dropFarthest(heavy);
  }

  // The steps above may have erased either entry, so both are looked up again. New entries are
  // made only after the last refusal, so no peer is left without records.
  keyIt = byKey_.find(key);
  peerIt = peers_.find(peer);
  if (peerIt == peers_.end()) {
    peerIt = peers_.emplace(peer, PeerSlot{}).first;
    peerIt->second.firstSeen = now;
  }
  if (!kept.empty()) peerIt->second.addrs = std::move(kept);
  if (keyIt == byKey_.end()) keyIt = byKey_.emplace(key, std::vector<Rec>{}).first;
  size_t before = peerIt->second.keys.size();
  keyIt->second.push_back(Rec{peerIt, now});
  // The set stores the address of the key inside byKey_, and dropRecord has to form the same
  // address to find the entry.
  peerIt->second.keys.insert({dist, &keyIt->first});
  ++total_;
  reweigh(peerIt, before);
  return util::Ok();
}

std::vector<ProviderRecord> ProviderStore::Get(const std::string& key, TimePoint now,
                                               size_t max) const {
  std::vector<ProviderRecord> out;
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return out;
  std::vector<const Rec*> live;
  for (const auto& r : it->second) {
    // A record is hidden once its age reaches validity, even if Expire has not run yet: with 48h,
    // one received at 0h is returned at 47h but not at 48h.
    if (now - r.received < limits_.validity) live.push_back(&r);
  }
  std::sort(live.begin(), live.end(),
            [](const Rec* a, const Rec* b) { return a->received > b->received; });
  for (const Rec* r : live) {
    // Applied after sorting, so the limit cuts off the records refreshed longest ago.
    if (out.size() >= max) break;
    out.push_back(ProviderRecord{r->peer->first, r->peer->second.addrs});
  }
  return out;
}

size_t ProviderStore::Expire(TimePoint now) {
  std::lock_guard lock(mu_);
  size_t dropped = 0;
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    auto& recs = it->second;
    // Runs backwards because dropRecord shifts later records down by one, and those have already
    // been checked.
    for (size_t i = recs.size(); i-- > 0;) {
      if (now - recs[i].received >= limits_.validity) {
        dropRecord(it, i);
        ++dropped;
      }
    }
    it = recs.empty() ? byKey_.erase(it) : std::next(it);
  }
  return dropped;
}

size_t ProviderStore::Size() const {
  std::lock_guard lock(mu_);
  return total_;
}

size_t ProviderStore::RecordsOf(const PeerKey& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.keys.size();
}

}  // namespace lodestash::p2p::kad
