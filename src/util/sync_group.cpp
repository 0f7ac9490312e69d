#include "util/sync_group.h"

namespace lodestash::util {

Status SyncGroup::Sync() {
  std::unique_lock lock(mu_);
  // A flush running now may have begun before this caller's writes: only the
  // next one counts.
  const uint64_t need = started_ + 1;
  while (finished_ < need) {
    if (running_) {
      done_.wait(lock);
      continue;
    }
    running_ = true;
    const uint64_t mine = ++started_;
    lock.unlock();
    Status st = flush_();
    lock.lock();
    running_ = false;
    finished_ = mine;
    if (!st) {
      failedAt_ = mine;
      failure_ = st.error();
    }
    done_.notify_all();
  }
  // Flushes run one after the other, so flush `need` (or a later one) has
  // ended; report a failure of any of them from `need` on.
  if (failedAt_ >= need) return *failure_;
  return Ok();
}

uint64_t SyncGroup::Flushes() const {
  std::lock_guard lock(mu_);
  return finished_;
}

}  // namespace lodestash::util
