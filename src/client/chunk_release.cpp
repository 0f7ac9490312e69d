#include "client/chunk_release.h"

#include <utility>

namespace lodestash::client {

chunkReleaser::chunkReleaser(replicationState& repl, billingState& billing,
                             storage::BlockStore& cache, releaseActions act, util::Log log)
    : repl_(repl), billing_(billing), cache_(cache), act_(std::move(act)), log_(std::move(log)) {}

chunkReleaser::uploadClaim::uploadClaim(uploadClaim&& o) noexcept
    : r_(std::exchange(o.r_, nullptr)), hashes_(std::move(o.hashes_)) {}

chunkReleaser::uploadClaim::~uploadClaim() {
  if (r_) r_->unclaim(hashes_);
}

void chunkReleaser::uploadClaim::add(const std::string& hash) {
  if (!r_) return;
  std::lock_guard lock(r_->mu_);
  ++r_->claims_[hash];
  hashes_.push_back(hash);
}

chunkReleaser::uploadClaim chunkReleaser::claim() { return uploadClaim(this); }

void chunkReleaser::unclaim(const std::vector<std::string>& hashes) {
  std::lock_guard lock(mu_);
  for (const auto& h : hashes) {
    auto it = claims_.find(h);
    if (it != claims_.end() && --it->second <= 0) claims_.erase(it);
  }
}

bool chunkReleaser::releaseOne(const util::Context& ctx, const std::string& hash) {
  {
    // Under the lock, so that an upload claiming the hash right now writes
    // its copy to the cache after this deletion, not before it.
    std::lock_guard lock(mu_);
    if (claims_.count(hash)) return false;
    if (auto st = cache_.Delete(hash); !st && !util::Is(st.error(), storage::ErrNotFound)) {
      log_("client: release chunk {} from the cache: {}", hash, st.error());
    }
  }
  std::set<std::string> holders = repl_.confirmedPeers(hash);
  for (const auto& p : billing_.pairsFor(hash)) holders.insert(p.peerID);
  for (const auto& peer : holders) {
    if (ctx.Done()) return true;
    if (auto st = act_.deleteOn(ctx, peer, hash); !st) {
      log_("client: propagate delete of {} to {}: {}", hash, peer, st.error());
    }
    // The chunk is unwanted whatever the holder answered: stop paying for it.
    auto [leaseID, billed] = billing_.leaseFor(hash, peer);
    if (!billed) continue;
    if (act_.closeLease) {
      if (auto r = act_.closeLease(ctx, leaseID); !r) {
        log_("client: close billing lease {} for {}/{}: {}", leaseID, hash, peer, r.error());
        continue;  // tracked still: the next sweep closes it
      }
    }
    if (auto st = billing_.forget(hash, peer); !st) {
      log_("client: forget closed billing lease: {}", st.error());
    }
  }
  if (auto st = repl_.forget(hash); !st) {
    log_("client: forget replication state for {}: {}", hash, st.error());
  }
  return true;
}

int chunkReleaser::release(const util::Context& ctx, const std::vector<std::string>& hashes) {
  int n = 0;
  for (const auto& h : hashes) {
    if (ctx.Done()) break;
    if (releaseOne(ctx, h)) ++n;
  }
  return n;
}

void chunkReleaser::replaced(const std::string& path, std::vector<std::string> oldHashes) {
  if (oldHashes.empty()) return;
  std::lock_guard lock(mu_);
  waiting_[path].insert(std::make_move_iterator(oldHashes.begin()),
                        std::make_move_iterator(oldHashes.end()));
}

bool chunkReleaser::reserved(const std::string& hash) const {
  std::lock_guard lock(mu_);
  if (claims_.count(hash)) return true;
  for (const auto& [path, hs] : waiting_) {
    if (hs.count(hash)) return true;
  }
  return false;
}

size_t chunkReleaser::waitingVersions() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

util::Result<chunkReleaser::sweepResult> chunkReleaser::sweep(const util::Context& ctx,
                                                              const namedChunksFn& named,
                                                              const settledFn& settled) {
  // The order of the three looks matters: an upload claims a chunk before
  // placing it and drops the claim only after its manifest is saved, so a
  // chunk seen held here is either still claimed below or named by the
  // listing taken after.
  std::set<std::string> held;
  for (const auto& [hash, peers] : repl_.snapshot()) held.insert(hash);
  for (const auto& p : billing_.allPairs()) held.insert(p.hash);

  std::map<std::string, std::set<std::string>> waiting;
  {
    std::lock_guard lock(mu_);
    waiting = waiting_;
  }
  LS_TRY(auto keep, named());

  sweepResult out;
  std::set<std::string> stillWaiting, released;
  for (const auto& [path, hashes] : waiting) {
    if (ctx.Done()) return out;
    if (!settled(path)) {
      stillWaiting.insert(hashes.begin(), hashes.end());
      continue;
    }
    std::vector<std::string> gone;
    for (const auto& h : hashes) {
      if (!keep.count(h) && released.insert(h).second) gone.push_back(h);
    }
    int n = release(ctx, gone);
    if (ctx.Done()) return out;
    if (n > 0) log_("client: released {} chunk(s) of the previous version of {}", n, path);
    out.replacedChunks += n;
    std::lock_guard lock(mu_);
    // Versions queued for the path since the snapshot stay queued.
    if (auto it = waiting_.find(path); it != waiting_.end()) {
      for (const auto& h : hashes) it->second.erase(h);
      if (it->second.empty()) waiting_.erase(it);
    }
  }

  // Chunks of replaced versions queued since the snapshot wait as well.
  {
    std::lock_guard lock(mu_);
    for (const auto& [path, hs] : waiting_) stillWaiting.insert(hs.begin(), hs.end());
  }
  std::vector<std::string> orphans;
  for (const auto& h : held) {
    if (!keep.count(h) && !stillWaiting.count(h) && !released.count(h)) orphans.push_back(h);
  }
  if (!orphans.empty()) {
    out.orphanChunks = release(ctx, orphans);
    if (out.orphanChunks > 0) {
      log_("client: released {} chunk(s) that no file names", out.orphanChunks);
    }
  }
  return out;
}

}  // namespace lodestash::client
