// The blocks a box with a center holds without knowing of a lease for them.
// A requester opens its lease at the center before it stores a block, so an
// honest block is named by a pending or active lease by the time the
// provider next lists its leases; a block stored for free is not, ever.
//
// Each newly stored block is noted here with the storing peer, its size and
// its arrival. While no listing has shown a lease for it, it counts against
// that peer's and the box's unleased allowance (UnleasedLimits), and a store
// past either is refused. Once the grace has passed since its arrival, the
// next listing decides: named by a pending or active lease, the block leaves
// this table and lives by its leases from then on; otherwise it is evicted.
//
// Only blocks stored since the table was made are noted; the provider sweeps
// the blocks it found on disk once, after a grace from its start.
//
// Thread-safe. The table holds only blocks younger than about one grace, and
// its unleased part is bounded by the limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/block_store.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace lodestash::provider {

struct UnleasedLimits {
  int64_t bytesPerPeer = 0;
  size_t blocksPerPeer = 0;
  int64_t totalBytes = 0;
  size_t totalBlocks = 0;
  // How long a block may wait for a lease before it is evicted.
  std::chrono::seconds grace{0};
};

// Refusal of a store past an unleased allowance.
inline const util::Error ErrUnleasedLimit =
    util::Error::New("too much data held without a lease; open a lease before storing");

class unleasedBlocks {
 public:
  using TimePoint = storage::TimePoint;
  using HashSet = std::set<std::string>;

  // since: when the table starts noting stores; blocks already held then
  // are left to the one sweep (sweepDue).
  unleasedBlocks(UnleasedLimits limits, TimePoint since) : limits_(limits), since_(since) {}

  // Notes a block `peer` is storing. Answers true when this call noted it
  // (forget it again should the store fail), false when it was noted already.
  // A block the last listing showed leased is noted as leased. Otherwise the
  // store must fit the peer's and the box's allowance, the box's being at
  // most totalCap when that is not negative: ErrUnleasedLimit when it does not.
  util::Result<bool> admit(const std::string& hash, const std::string& peer, int64_t bytes,
                           TimePoint now, int64_t totalCap = -1);

  // Drops the block (its store failed, or it was deleted).
  void forget(const std::string& hash);

  // Takes in a listing of this box's leases started at listedAt: `live`
  // names every block with a pending or active lease. Noted blocks it names
  // stop counting as unleased; those whose grace had passed by listedAt leave
  // the table. Answers the blocks whose grace had passed with no live lease,
  // also removed from the table: the caller evicts them.
  struct evictee {
    std::string hash, peer;
    TimePoint arrival;
  };
  std::vector<evictee> noteListing(std::shared_ptr<const HashSet> live, TimePoint listedAt);

  // When the last listing began (TimePoint::min() before the first).
  TimePoint listedAt() const;

  bool has(const std::string& hash) const;
  TimePoint since() const { return since_; }
  // True exactly once: for the first listing begun a grace after `since`.
  // The blocks held before `since`, not noted here, are then swept.
  bool sweepDue(TimePoint listedAt);

  struct usage {
    int64_t bytes = 0;
    size_t blocks = 0;
  };
  usage total() const;
  usage ofPeer(const std::string& peer) const;
  const UnleasedLimits& limits() const { return limits_; }

 private:
  struct entry {
    std::string peer;
    int64_t bytes = 0;
    TimePoint arrival;
    bool leased = false;
  };
  void countLocked(const entry& e, int sign) REQUIRES(mu_);

  const UnleasedLimits limits_;
  const TimePoint since_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> blocks_ GUARDED_BY(mu_);
  // Unleased use only; a peer leaves the map when it reaches zero.
  std::unordered_map<std::string, usage> peers_ GUARDED_BY(mu_);
  usage total_ GUARDED_BY(mu_);
  std::shared_ptr<const HashSet> live_ GUARDED_BY(mu_);
  TimePoint listedAt_ GUARDED_BY(mu_) = TimePoint::min();
  bool swept_ GUARDED_BY(mu_) = false;
};

}  // namespace lodestash::provider
