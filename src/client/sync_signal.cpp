#include "client/sync_signal.h"

#include "platform/folder_watcher.h"

namespace lodestash::client {

bool syncRelevant(uint32_t ops) {
  return (ops & (platform::kWatchCreate | platform::kWatchWrite | platform::kWatchRename |
                 platform::kWatchOverflow)) != 0;
}

void syncSignal::Changed() {
  {
    std::lock_guard lock(mu_);
    due_ = util::Clock::now() + debounce_;
    ++gen_;
  }
  cv_.notify_all();
}

void syncSignal::Request() {
  {
    std::lock_guard lock(mu_);
    requested_ = true;
    ++gen_;
  }
  cv_.notify_all();
}

void syncSignal::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    ++gen_;
  }
  cv_.notify_all();
}

syncSignal::Wake syncSignal::Wait(const util::Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (ctx.Done()) return Wake::kDone;
    if (ended_) return Wake::kEnded;
    const auto now = util::Clock::now();
    if (requested_ || (due_ && *due_ <= now)) {
      requested_ = false;
      due_.reset();
      return Wake::kSync;
    }
    // Woken by any call above, by the context's end, or by the due time. The
    // due time is read again after every wake, since a change moves it.
    auto stop = ctx.Token();
    const uint64_t seen = gen_;
    auto woken = [&] { return gen_ != seen; };
    if (due_) {
      cv_.wait_until(lock, stop, *due_, woken);
    } else {
      cv_.wait(lock, stop, woken);
    }
  }
}

}  // namespace lodestash::client
