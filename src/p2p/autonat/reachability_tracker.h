// The reachability decision of the AutoNAT client, without I/O: each probe
// yields an observation, and a confidence of 0..3 makes the state hard to
// flip on a single odd answer.
//
//   - Public observation: not Public yet -> Public at once, confidence 0;
//     already Public -> confidence + 1.
//   - Private observation: not Private yet -> confidence - 1 while above 0,
//     else Private; already Private -> confidence + 1.
//   - Unknown observation (a failed probe): confidence - 1 while above 0,
//     else Unknown.
//
// So from the start one dial-back makes the host Public and one failed
// dial-back makes it Private; going back needs the confidence drained first.
// Not thread-safe: the AutoNAT client uses it from its loop thread.
#pragma once

#include <optional>

#include "p2p/core/reachability.h"

namespace lodestash::p2p {

class ReachabilityTracker {
 public:
  static constexpr int kMaxConfidence = 3;

  // Records one observation; returns the new state when it changed.
  std::optional<Reachability> Observe(Reachability observation);

  Reachability State() const { return state_; }
  int Confidence() const { return confidence_; }

 private:
  Reachability state_ = Reachability::Unknown;
  int confidence_ = 0;
};

}  // namespace lodestash::p2p
