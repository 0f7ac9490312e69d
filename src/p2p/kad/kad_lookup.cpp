/*
 * Walks towards a target by keeping candidates in a map sorted by distance, with a second map from
 * peer to distance so that a result can find its entry. NextQueries marks peers as waiting, and
 * each of them holds one of the alpha slots until OnResponse or OnFailure is called for it. Apart
 * from the stop flag no overall state is stored: GetState works it out from the candidates on each
 * call.
 */
#include "p2p/kad/kad_lookup.h"

namespace lodestash::p2p::kad {

Lookup::Lookup(const KadId& target, PeerKey self, const std::vector<PeerKey>& seeds,
               Options opts)
    : target_(target), self_(std::move(self)), opts_(opts) {
  for (const auto& p : seeds) add(p);
}

void Lookup::add(const PeerKey& p) {
  // A peer named again keeps its status, so one that has answered or failed is not asked a second
  // time.
  if (p == self_ || distanceOf_.count(p)) return;
  KadId d = Distance(KadIdOf(p), target_);
  if (byDistance_.size() >= opts_.maxCandidates) {
    // Make room by dropping the farthest heard candidate, if it is farther
    // than the newcomer; peers we already talked to are kept.
    auto victim = byDistance_.end();
    for (auto it = byDistance_.rbegin(); it != byDistance_.rend(); ++it) {
      if (it->second.status == Status::kHeard) {
        victim = std::prev(it.base());
        break;
      }
    }
    if (victim == byDistance_.end() || !(d < victim->first)) return;
    // The ID is read from the victim's own entry, so that entry has to be erased last.
    distanceOf_.erase(victim->second.id);
    byDistance_.erase(victim);
  }
  byDistance_.emplace(d, Candidate{p, Status::kHeard});
  distanceOf_.emplace(p, d);
}

std::vector<PeerKey> Lookup::NextQueries() {
  std::vector<PeerKey> out;
  if (Done()) return out;
  size_t live = 0;
  for (auto& [d, c] : byDistance_) {
    // Waiting and queried peers use up the k places too; unreachable ones do not. With k 20 and
    // alpha 3, twenty heard seeds yield three peers, and after one answer the next call yields one
    // more.
    if (live >= opts_.k || inFlight_ >= opts_.alpha) break;
    if (c.status == Status::kUnreachable) continue;
    ++live;
    if (c.status == Status::kHeard) {
      c.status = Status::kWaiting;
      ++inFlight_;
      out.push_back(c.id);
    }
  }
  return out;
}

void Lookup::setStatus(const PeerKey& p, Status from, Status to) {
  auto it = distanceOf_.find(p);
  if (it == distanceOf_.end()) return;
  auto& c = byDistance_.at(it->second);
  // A late or repeated result finds another status and changes nothing, so inFlight_ drops once
  // per request.
  if (c.status != from) return;
  c.status = to;
  if (from == Status::kWaiting) --inFlight_;
}

void Lookup::OnResponse(const PeerKey& from, const std::vector<PeerKey>& closer) {
  auto it = distanceOf_.find(from);
  if (it == distanceOf_.end() || byDistance_.at(it->second).status != Status::kWaiting) return;
  setStatus(from, Status::kWaiting, Status::kQueried);
  size_t n = std::min(closer.size(), 2 * opts_.k);
  for (size_t i = 0; i < n; ++i) add(closer[i]);
}

void Lookup::OnFailure(const PeerKey& from) {
  setStatus(from, Status::kWaiting, Status::kUnreachable);
}

Lookup::State Lookup::GetState() const {
  if (stopped_) return State::kStopped;
  size_t live = 0;
  bool pending = false;  // a heard or waiting peer among the k closest live ones
  bool anyHeard = false;
  for (const auto& [d, c] : byDistance_) {
    if (c.status == Status::kHeard) anyHeard = true;
    // The loop goes on past the k closest because anyHeard has to cover the farther peers as well.
    if (c.status == Status::kUnreachable || live >= opts_.k) continue;
    ++live;
    if (c.status != Status::kQueried) pending = true;
  }
  // Three seeds that all fail leave no live peer and starve the lookup; two failures and one
  // answer that names nobody complete it.
  if (live > 0 && !pending) return State::kCompleted;
  if (!anyHeard && inFlight_ == 0) return State::kStarved;
  return State::kRunning;
}

std::vector<PeerKey> Lookup::Closest() const {
  std::vector<PeerKey> out;
  for (const auto& [d, c] : byDistance_) {
    if (out.size() >= opts_.k) break;
    // After an early stop this passes over nearer peers that have not answered, and may return
    // fewer than k.
    if (c.status == Status::kQueried) out.push_back(c.id);
  }
  return out;
}

}  // namespace lodestash::p2p::kad
