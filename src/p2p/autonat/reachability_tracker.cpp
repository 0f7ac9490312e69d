#include "p2p/autonat/reachability_tracker.h"

namespace lodestash::p2p {

std::optional<Reachability> ReachabilityTracker::Observe(Reachability observation) {
  if (observation != Reachability::Unknown && observation == state_) {
    if (confidence_ < kMaxConfidence) ++confidence_;
    return std::nullopt;
  }
  // Public is believed at once: a dial-back that reached us is proof.
  if (observation == Reachability::Public) {
    state_ = Reachability::Public;
    confidence_ = 0;
    return state_;
  }
  if (confidence_ > 0) {
    --confidence_;
    return std::nullopt;
  }
  if (state_ == observation) return std::nullopt;  // Unknown stays Unknown
  state_ = observation;
  return state_;
}

}  // namespace lodestash::p2p
