/*
 * Tracks newly stored blocks until a lease listing settles them, and counts those without a known
 * lease per peer and in total. admit enters a block, forget takes it out, and noteListing marks
 * leased ones and drops entries whose grace is over, returning those to evict. The counts always
 * follow blocks_ through countLocked, under mu_.
 */
#include "provider/unleased_blocks.h"

#include <algorithm>

namespace lodestash::provider {

// Leased entries are not counted, so an entry must be counted out before its leased flag is set;
// the other way round its bytes would stay in the totals.
void unleasedBlocks::countLocked(const entry& e, int sign) {
  if (e.leased) return;
  auto& p = peers_[e.peer];
  if (sign > 0) {
    p.bytes += e.bytes, ++p.blocks;
    total_.bytes += e.bytes, ++total_.blocks;
  } else {
    p.bytes -= e.bytes, --p.blocks;
    total_.bytes -= e.bytes, --total_.blocks;
  }
  if (p.blocks == 0) peers_.erase(e.peer);
}

util::Result<bool> unleasedBlocks::admit(const std::string& hash, const std::string& peer,
                                         int64_t bytes, TimePoint now, int64_t totalCap) {
  std::lock_guard lock(mu_);
  // False tells the caller that the block was already noted and that nothing changed.
  if (blocks_.count(hash)) return false;
  // A block named by the newest listing enters as leased and skips the bounds; before the first
  // listing live_ is null and none does.
  entry e{peer, bytes, now, live_ && live_->count(hash) > 0};
  if (!e.leased) {
    int64_t capBytes = limits_.totalBytes;
    // A negative totalCap means no further cap; otherwise the smaller bound wins, so 512 MiB
    // against a totalBytes of 1 GiB gives 512 MiB.
    if (totalCap >= 0) capBytes = std::min(capBytes, totalCap);
    // Looked up with find, so a refused peer leaves no empty entry behind.
    auto it = peers_.find(peer);
    usage mine = it == peers_.end() ? usage{} : it->second;
    if (mine.bytes + bytes > limits_.bytesPerPeer || mine.blocks + 1 > limits_.blocksPerPeer ||
        total_.bytes + bytes > capBytes || total_.blocks + 1 > limits_.totalBlocks) {
      return ErrUnleasedLimit;
    }
  }
  countLocked(e, +1);
  blocks_.emplace(hash, std::move(e));
  return true;
}

void unleasedBlocks::forget(const std::string& hash) {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(hash);
  if (it == blocks_.end()) return;
  countLocked(it->second, -1);
  blocks_.erase(it);
}

std::vector<unleasedBlocks::evictee> unleasedBlocks::noteListing(
    std::shared_ptr<const HashSet> live, TimePoint listedAt) {
  std::vector<evictee> out;
  std::lock_guard lock(mu_);
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    entry& e = it->second;
    bool leased = live->count(it->first) > 0;
    if (leased && !e.leased) {
      countLocked(e, -1);
      e.leased = true;
    }
    // The listing began after the grace: a lease opened for the block (always
    // before its store) would have been in it.
    if (e.arrival + limits_.grace > listedAt) {
      ++it;
      continue;
    }
    // Judged by this listing alone: a block marked leased earlier but absent now is returned as
    // well.
    if (!leased) out.push_back({it->first, e.peer, e.arrival});
    countLocked(e, -1);
    it = blocks_.erase(it);
  }
  // Listings may come in out of order; an older one still settles blocks above but does not
  // replace the newer live set.
  if (listedAt >= listedAt_) {
    live_ = std::move(live);
    listedAt_ = listedAt;
  }
  return out;
}

unleasedBlocks::TimePoint unleasedBlocks::listedAt() const {
  std::lock_guard lock(mu_);
  return listedAt_;
}

bool unleasedBlocks::has(const std::string& hash) const {
  std::lock_guard lock(mu_);
  return blocks_.count(hash) > 0;
}

// Answers true once, for the first listing begun at least a grace after since_, so the caller must
// do the sweep when it gets true.
bool unleasedBlocks::sweepDue(TimePoint listedAt) {
  std::lock_guard lock(mu_);
  if (swept_ || listedAt < since_ + limits_.grace) return false;
  swept_ = true;
  return true;
}

unleasedBlocks::usage unleasedBlocks::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

unleasedBlocks::usage unleasedBlocks::ofPeer(const std::string& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? usage{} : it->second;
}

}  // namespace lodestash::provider
