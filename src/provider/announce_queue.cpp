/*
 * Feeds hashes from stores and passes through one queue to worker threads that announce them on
 * the DHT. Both entry points share pushLocked; a worker pops an item, then drops it if it waited
 * too long or announces it with mu_ released. Drops go through noteMissedLocked, whose
 * missedSince_ lets waitBehind start a catch-up. All waits share cv_, so changes are broadcast
 * with notify_all.
 */
#include "provider/announce_queue.h"

#include <algorithm>

#include "util/format.h"

namespace lodestash::provider {

announceQueue::announceQueue(std::shared_ptr<Announcer> dht, util::Log log, AnnounceLimits limits,
                             NowFunc now)
    : dht_(std::move(dht)), log_(std::move(log)), limits_(limits), now_(std::move(now)) {
  // Must precede the loop: a worker waits on life_ as soon as it starts.
  std::tie(life_, cancel_) = util::WithCancel(util::Context::Background());
  for (size_t i = 0; i < std::max<size_t>(1, limits_.parallel); ++i) {
    workers_.emplace_back([this] { worker(); });
  }
}

announceQueue::~announceQueue() {
  cancel_();
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  for (auto& t : workers_) t.join();
}

void announceQueue::pushLocked(item it) {
  // The queued item keeps its own queuedAt and since, so a repeat does not prolong its wait.
  if (!waiting_.insert(it.hash).second) {
    ++stats_.coalesced;
    return;
  }
  queue_.push_back(std::move(it));
  stats_.waiting = queue_.size();
  stats_.peakWaiting = std::max(stats_.peakWaiting, stats_.waiting);
  cv_.notify_all();
}

void announceQueue::add(std::string hash, storage::TimePoint storedFrom) {
  std::optional<std::string> report;
  {
    std::lock_guard lock(mu_);
    item it{std::move(hash), now_(), storedFrom, false};
    // A hash already waiting passes even when the queue is full, since pushLocked just counts it.
    if (queue_.size() >= limits_.maxQueued && !waiting_.contains(it.hash)) {
      report = noteMissedLocked(it, false);
    } else {
      pushLocked(std::move(it));
    }
  }
  if (report) log_.Line(*report);
}

bool announceQueue::addFromPass(const util::Context& ctx, std::string hash,
                                storage::TimePoint since) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [this] { return queue_.size() < limits_.passDepth; })) return false;
  pushLocked(item{std::move(hash), now_(), since, true});
  return true;
}

std::optional<std::string> announceQueue::noteMissedLocked(const item& it, bool expired) {
  ++(expired ? stats_.expired : stats_.dropped);
  ++(expired ? unreportedExpired_ : unreportedDropped_);
  // An expired item of a full pass carries TimePoint::min(), so the next catch-up covers every
  // block again.
  if (!missedSince_ || it.since < *missedSince_) missedSince_ = it.since;
  cv_.notify_all();
  auto now = now_();
  // With logEvery at 60s, drops at 0s, 20s and 70s log a count of 1, nothing, then 2.
  if (lastReport_ && now - *lastReport_ < limits_.logEvery) return std::nullopt;
  lastReport_ = now;
  std::string line = fmt::format(
      "provider: dht announcements behind: {} dropped with the queue full ({} waiting), {} "
      "dropped after waiting over {}; a catch-up pass announces them later",
      unreportedDropped_, queue_.size(), unreportedExpired_, util::FormatDuration(limits_.maxWait));
  unreportedDropped_ = unreportedExpired_ = 0;
  return line;
}

void announceQueue::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!life_.Wait(cv_, lock, [this] { return !queue_.empty(); })) return;
    item it = std::move(queue_.front());
    queue_.pop_front();
    // Erased before the announcement runs, so a store of the same hash meanwhile is queued anew.
    waiting_.erase(it.hash);
    stats_.waiting = queue_.size();
    cv_.notify_all();
    if (now_() - it.queuedAt > limits_.maxWait) {
      auto report = noteMissedLocked(it, true);
      if (report) {
        lock.unlock();
        log_.Line(*report);
        lock.lock();
      }
      continue;
    }
    // Raised under the same lock hold as the pop, or waitIdle could see an empty queue and nothing
    // running.
    ++stats_.running;
    lock.unlock();
    auto [ctx, cancel] = util::WithTimeout(life_, limits_.timeout);
    auto st = dht_->ProvideHash(ctx, it.hash);
    cancel();
    if (!st) {
      log_("provider: dht {} {} failed: {}", it.fromPass ? "reprovide" : "announce", it.hash,
           st.error());
    }
    lock.lock();
    --stats_.running;
    ++(st ? stats_.announced : stats_.failed);
    cv_.notify_all();
  }
}

std::optional<storage::TimePoint> announceQueue::waitBehind(const util::Context& ctx) {
  std::unique_lock lock(mu_);
  bool behind = ctx.Wait(cv_, lock, [this] {
    return missedSince_.has_value() && queue_.size() < limits_.passDepth;
  });
  if (!behind) return std::nullopt;
  auto since = *missedSince_;
  // Cleared under the lock that read it, so a later drop sets it afresh for the next call.
  missedSince_.reset();
  return since;
}

void announceQueue::waitIdle(const util::Context& ctx) {
  std::unique_lock lock(mu_);
  ctx.Wait(cv_, lock, [this] { return queue_.empty() && stats_.running == 0; });
}

AnnounceStats announceQueue::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace lodestash::provider
