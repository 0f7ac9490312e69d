/*
 * Counts streams in negotiation under a mutex, blocking entrants at the limit until readiness,
 * which is never unset.
 */
#include "p2p/host/early_stream_gate.h"

namespace lodestash::p2p {

bool EarlyStreamGate::Enter(const util::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [&]() REQUIRES(mu_) { return ready_ || opening_ < kMaxEarlyStreams; })) {
    return false;
  }
  ++opening_;
  return true;
}

void EarlyStreamGate::Leave(bool agreed) {
  {
    std::lock_guard lock(mu_);
    --opening_;
    if (agreed) ready_ = true;
  }
  // Wakes every waiter, since readiness admits them all, not just one.
  cv_.notify_all();
}

void EarlyStreamGate::MarkReady() {
  {
    std::lock_guard lock(mu_);
    if (ready_) return;
    ready_ = true;
  }
  cv_.notify_all();
}

}  // namespace lodestash::p2p
