/*
 * Answers from the map while an entry is fresh; otherwise asks the directory with mu_ released,
 * then stores the answer.
 */
#include "provider/account_cache.h"

namespace lodestash::provider {

util::Result<bool> accountCache::Known(const util::Context& ctx, const std::string& pubkeyHex) {
  {
    std::lock_guard lock(mu_);
    auto it = answers_.find(pubkeyHex);
    if (it != answers_.end() && Clock::now() < it->second.until) return it->second.known;
    ++asked_;
  }
  LS_TRY(bool known, dir_->HasAccount(ctx, pubkeyHex));
  std::lock_guard lock(mu_);
  auto [it, fresh] = answers_.insert_or_assign(
      pubkeyHex, answer{known, Clock::now() + (known ? knownFor_ : unknownFor_)});
  (void)it;
  // A renewed answer keeps its old place in order_, so a held key stands there once and eviction
  // goes by first insertion.
  if (fresh) {
    order_.push_back(pubkeyHex);
    while (answers_.size() > maxEntries_ && !order_.empty()) {
      answers_.erase(order_.front());
      order_.pop_front();
    }
  }
  return known;
}

uint64_t accountCache::Asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

}  // namespace lodestash::provider
