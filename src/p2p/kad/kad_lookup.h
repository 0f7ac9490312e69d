// The iterative Kademlia lookup as a pure state machine: the caller asks for
// the next peers to query, sends the requests however it likes, and feeds
// back each answer or failure. No I/O, no clock, no threads; not thread-safe
// (the driver serialises calls).
//
// Every candidate is heard (named by someone), waiting (request in flight),
// queried (answered) or unreachable (failed). Requests go to the closest
// heard peers among the k closest live candidates, at most alpha at a time.
// The lookup completes when the k closest live candidates have all answered,
// and starves when nothing is heard or waiting any more.
#pragma once

#include <map>
#include <unordered_map>
#include <vector>

#include "p2p/kad/kad_key.h"

namespace lodestash::p2p::kad {

class Lookup {
 public:
  enum class State { kRunning, kCompleted, kStarved, kStopped };

  struct Options {
    size_t k = kBucketSize;
    size_t alpha = kAlpha;
    // Most candidates remembered; beyond it the farthest heard ones are
    // dropped, so peers naming endless strangers cannot grow a lookup.
    size_t maxCandidates = 50 * kBucketSize;
  };

  Lookup(const KadId& target, PeerKey self, const std::vector<PeerKey>& seeds, Options opts);
  Lookup(const KadId& target, PeerKey self, const std::vector<PeerKey>& seeds)
      : Lookup(target, std::move(self), seeds, Options{}) {}

  // Peers to send the request to now, closest first; they become waiting.
  std::vector<PeerKey> NextQueries();
  // `from` answered and named `closer` (only the first 2k are taken).
  void OnResponse(const PeerKey& from, const std::vector<PeerKey>& closer);
  // The request to `from` failed or timed out.
  void OnFailure(const PeerKey& from);
  // The caller's own stop condition holds (e.g. enough providers found).
  void Stop() { stopped_ = true; }

  State GetState() const;
  bool Done() const { return GetState() != State::kRunning; }
  size_t InFlight() const { return inFlight_; }
  size_t CandidateCount() const { return byDistance_.size(); }
  // The k closest peers that answered, nearest first.
  std::vector<PeerKey> Closest() const;

 private:
  enum class Status { kHeard, kWaiting, kQueried, kUnreachable };
  struct Candidate {
    PeerKey id;
    Status status;
  };
  void add(const PeerKey& p);
  void setStatus(const PeerKey& p, Status from, Status to);

  KadId target_;
  PeerKey self_;
  Options opts_;
  std::map<KadId, Candidate> byDistance_;          // ordered nearest first
  std::unordered_map<PeerKey, KadId> distanceOf_;  // peer -> its key in byDistance_
  size_t inFlight_ = 0;
  bool stopped_ = false;
};

}  // namespace lodestash::p2p::kad
