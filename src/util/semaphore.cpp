#include "util/semaphore.h"

#include <algorithm>

namespace lodestash::util {

size_t Semaphore::Acquire(const Context& ctx, size_t n) {
  n = std::min(std::max<size_t>(n, 1), total_);
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [&] { return free_ >= n; })) return 0;
  free_ -= n;
  return n;
}

void Semaphore::Release(size_t n) {
  {
    std::lock_guard lock(mu_);
    free_ += n;
  }
  // Waiters want different amounts: each looks whether its own fits now.
  cv_.notify_all();
}

size_t Semaphore::Free() const {
  std::lock_guard lock(mu_);
  return free_;
}

}  // namespace lodestash::util
