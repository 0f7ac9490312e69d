#include "util/semaphore.h"

namespace lodestash::util {

bool Semaphore::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [this] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void Semaphore::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

}  // namespace lodestash::util
