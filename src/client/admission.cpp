// The admission check before an upload: the balance at the center, enough
// qualified providers in each tier, and, when the size is known, enough
// free space in each tier for the whole file.
#include <limits>

#include "client/admission_errors.h"
#include "client/uploader.h"
#include "util/format.h"

namespace lodestash::client {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Dividing first finds an overflow without causing one: a * b passes kMax exactly when a > kMax /
// b. A factor of zero or less gives 0.
int64_t saturatingMul(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  if (a > kMax / b) return kMax;
  return a * b;
}

}  // namespace

// Without a center there is nothing to pay, so the flag is cleared and the upload may go on. When
// the center does not answer, the flag keeps its last value.
bool Uploader::checkBalance(const util::Context& ctx) {
  if (!core_.center) {
    setInsufficientBalance(false);
    return true;
  }
  auto b = core_.center->Balance(ctx, core_.center->Pubkey());
  // A center that cannot be reached does not block uploads.
  if (!b) return true;
  setInsufficientBalance(b->spendable <= 0);
  return b->spendable > 0;
}

util::Status Uploader::checkCapacity(const util::Context& ctx, int64_t sizeHint,
                                     const std::string& rel) {
  const std::string q = util::Quote(rel);
  core_.log("DEBUG checkCapacity: start rel={} sizeHint={}", q, sizeHint);
  auto up = uploadFor(rel);
  if (up) up->setPhase(kPhaseCheckingBalance);

  if (!checkBalance(ctx)) {
    core_.log("DEBUG checkCapacity: rel={} REFUSED \u2014 insufficient balance", q);
    return MakeInsufficientBalanceError({0});
  }
  core_.log("DEBUG checkCapacity: rel={} balance OK", q);

  if (up) up->setPhase(kPhaseCheckingCandidates);
  std::vector<candidatePeer> off, p2p;
  const std::set<std::string> none;
  bool enough = false;
  // Every attempt gathers both tiers afresh, asking for room for a single chunk; the file's size
  // only matters further down.
  for (int attempt = 1; attempt <= kCandidateCheckAttempts; ++attempt) {
    off = candidates_.officialCandidates(ctx, kChunkSize, none);
    p2p = candidates_.p2pCandidates(ctx, kChunkSize, none);
    if (up) {
      up->setCandidateCounts(static_cast<int64_t>(off.size()), kOfficialReplicaTarget,
                             static_cast<int64_t>(p2p.size()), core_.replicas);
    }
    core_.log("DEBUG checkCapacity: rel={} candidates official={}/{} p2p={}/{} (attempt {}/{})", q,
              off.size(), kOfficialReplicaTarget, p2p.size(), core_.replicas, attempt,
              kCandidateCheckAttempts);
    // One official provider is enough, although the log and the error show kOfficialReplicaTarget.
    // The p2p tier has to reach the full replica count.
    if (!off.empty() && p2p.size() >= static_cast<size_t>(core_.replicas)) {
      enough = true;
      break;
    }
    if (attempt < kCandidateCheckAttempts) {
      core_.log(
          "DEBUG checkCapacity: rel={} not enough candidates yet, retrying in {} (peers may "
          "still be reconnecting)",
          q, util::FormatDuration(core_.tuning.candidateCheckRetryDelay));
      // If the context ends during the wait, its error is returned instead of a capacity error.
      if (!ctx.SleepFor(core_.tuning.candidateCheckRetryDelay)) return *ctx.Err();
    }
  }
  if (!enough) {
    core_.log(
        "DEBUG checkCapacity: rel={} REFUSED \u2014 not enough candidate nodes after {} "
        "attempt(s)",
        q, kCandidateCheckAttempts);
    return MakeCapacityError({static_cast<int64_t>(off.size()), kOfficialReplicaTarget,
                              static_cast<int64_t>(p2p.size()), core_.replicas});
  }

  // A size of zero or less skips the aggregate check.
  if (sizeHint > 0) {
    if (up) up->setPhase(kPhaseCheckingCapacity);
    // Rounds up without adding to sizeHint, which could overflow: one chunk plus one byte gives 2.
    int64_t numChunks = sizeHint / kChunkSize + (sizeHint % kChunkSize != 0 ? 1 : 0);
    int64_t offSlots = sumChunkSlots(off);
    int64_t p2pSlots = sumChunkSlots(p2p);
    int64_t p2pNeeded = saturatingMul(core_.replicas, numChunks);
    core_.log(
        "DEBUG checkCapacity: rel={} aggregate check numChunks={} official slots={}/needed={} "
        "p2p slots={}/needed={}",
        q, numChunks, offSlots, numChunks, p2pSlots, p2pNeeded);
    // The official tier needs one slot per chunk and the p2p tier one per replica. Ten chunks with
    // two replicas need 10 and 20 slots. An unlimited tier has the largest int64 as its slots and
    // so passes even a saturated need.
    if (offSlots < numChunks || p2pSlots < p2pNeeded) {
      core_.log("DEBUG checkCapacity: rel={} REFUSED \u2014 aggregate capacity insufficient", q);
      // The error reports bytes while the decision counts whole chunks per provider. Two providers
      // with one and a half chunks free each offer 2 slots, though their bytes add up to 3 chunks.
      return MakeAggregateCapacityError({sizeHint, sumFreeBytes(off), sizeHint, sumFreeBytes(p2p),
                                         saturatingMul(sizeHint, core_.replicas)});
    }
  }
  core_.log("DEBUG checkCapacity: rel={} PASSED", q);
  return util::Ok();
}

}  // namespace lodestash::client
