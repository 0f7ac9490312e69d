#include "p2p/kad/kad_provider_store.h"

#include <algorithm>

namespace lodestash::p2p::kad {

void ProviderStore::dropRecord(std::vector<Rec>& recs, size_t i) {
  auto peer = recs[i].peer;
  recs.erase(recs.begin() + static_cast<std::ptrdiff_t>(i));
  --total_;
  if (--peer->second.records == 0) peers_.erase(peer);
}

util::Status ProviderStore::Add(const std::string& key, const PeerKey& peer,
                                const std::vector<std::string>& addrs, TimePoint now) {
  std::vector<std::string> kept;
  for (const auto& a : addrs) {
    if (kept.size() >= limits_.maxAddrsPerProvider) break;
    if (!a.empty() && a.size() <= limits_.maxAddrLen) kept.push_back(a);
  }
  std::lock_guard lock(mu_);
  auto keyIt = byKey_.find(key);
  if (keyIt != byKey_.end()) {
    for (auto& r : keyIt->second) {
      if (r.peer->first == peer) {
        r.received = now;
        if (!kept.empty()) r.peer->second.addrs = std::move(kept);
        return util::Ok();
      }
    }
  }
  auto peerIt = peers_.find(peer);
  if (peerIt != peers_.end() && peerIt->second.records >= limits_.maxPerPeer) {
    return ErrProviderPeerQuota;
  }
  bool keyFull = keyIt != byKey_.end() && keyIt->second.size() >= limits_.maxPerKey;
  if (!keyFull && total_ >= limits_.maxTotal) return ErrProviderStoreFull;

  if (peerIt == peers_.end()) peerIt = peers_.emplace(peer, PeerSlot{}).first;
  if (!kept.empty()) peerIt->second.addrs = std::move(kept);
  if (keyIt == byKey_.end()) keyIt = byKey_.emplace(key, std::vector<Rec>{}).first;
  auto& recs = keyIt->second;
  if (keyFull) {
    size_t oldest = 0;
    for (size_t i = 1; i < recs.size(); ++i) {
      if (recs[i].received < recs[oldest].received) oldest = i;
    }
    dropRecord(recs, oldest);
  }
  ++peerIt->second.records;
  recs.push_back(Rec{peerIt, now});
  ++total_;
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
    if (now - r.received < limits_.validity) live.push_back(&r);
  }
  std::sort(live.begin(), live.end(),
            [](const Rec* a, const Rec* b) { return a->received > b->received; });
  for (const Rec* r : live) {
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
    for (size_t i = recs.size(); i-- > 0;) {
      if (now - recs[i].received >= limits_.validity) {
        dropRecord(recs, i);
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

}  // namespace lodestash::p2p::kad
