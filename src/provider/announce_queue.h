// The provider's per-block DHT announcements: a bounded queue worked by a
// fixed number of threads, so that a burst of stores can neither grow memory
// nor leave the last announcement hours behind.
//
// - A hash already waiting is not queued twice.
// - At most `maxQueued` announcements wait; a fresh one beyond that is
//   dropped, and one that waited longer than `maxWait` is dropped when its
//   turn comes. Both are counted and logged (one line per `logEvery` at
//   most), and the earliest store time among them is remembered so that a
//   catch-up pass (waitBehind, then addFromPass for every block stored since)
//   announces them later.
// - At most `parallel` announcements run at once, each under `timeout`.
//
// So an announcement is made within maxWait + timeout of its store, or left
// to the catch-up. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "provider/interfaces.h"
#include "storage/block_store.h"
#include "util/context.h"
#include "util/log.h"

namespace lodestash::provider {

// Deadline of each DHT announcement.
inline constexpr std::chrono::seconds kAnnounceTimeout{30};

struct AnnounceLimits {
  // Announcements waiting for a worker; fresh ones beyond are dropped.
  size_t maxQueued = 1024;
  // Announcements running at once (one worker thread each).
  size_t parallel = 8;
  // Longest wait in the queue; an announcement that waited longer is dropped.
  util::Duration maxWait = std::chrono::minutes(5);
  // Deadline of one announcement once a worker takes it.
  util::Duration timeout = kAnnounceTimeout;
  // A pass adds only while fewer than this many wait, leaving the rest of
  // the queue to fresh stores; it also bounds a pass item's wait to about
  // passDepth / parallel announcements.
  size_t passDepth = 16;
  // Least time between two log lines about dropped announcements.
  util::Duration logEvery = std::chrono::minutes(1);
};

struct AnnounceStats {
  size_t waiting = 0;      // queued now
  size_t running = 0;      // being announced now
  size_t peakWaiting = 0;  // most ever queued at once
  uint64_t announced = 0;  // announcements that succeeded
  uint64_t failed = 0;     // announcements the DHT refused or that ran out of time
  uint64_t coalesced = 0;  // adds of a hash that was already waiting
  uint64_t dropped = 0;    // fresh adds refused because the queue was full
  uint64_t expired = 0;    // dropped after waiting longer than maxWait
};

class announceQueue {
 public:
  using NowFunc = std::function<util::Clock::time_point()>;

  // Starts `limits.parallel` workers calling dht (which must not be null).
  // `now` is the clock of the queue waits (tests pass a fake one).
  announceQueue(std::shared_ptr<Announcer> dht, util::Log log, AnnounceLimits limits,
                NowFunc now = util::Clock::now);
  // Ends running announcements (their contexts are cancelled), drops what
  // waits and joins the workers. No call may be running or start.
  ~announceQueue();
  announceQueue(const announceQueue&) = delete;
  announceQueue& operator=(const announceQueue&) = delete;

  // Queues the announcement of a block just stored; `storedFrom` is a time
  // no later than the moment its file was written. Never waits: a hash
  // already waiting is coalesced, and with the queue full the announcement is
  // dropped and left to the catch-up.
  void add(std::string hash, storage::TimePoint storedFrom);

  // Queues the announcement of a re-announcement pass over the blocks stored
  // since `since` (TimePoint::min() for a pass over every block), waiting
  // while passDepth or more wait. False, with nothing queued, when ctx ended.
  bool addFromPass(const util::Context& ctx, std::string hash, storage::TimePoint since);

  // Waits until an announcement has been dropped and fewer than passDepth
  // wait, then answers the earliest store time of the dropped ones and
  // forgets it: every block stored since then is to be announced again.
  // Nothing when ctx ended first.
  std::optional<storage::TimePoint> waitBehind(const util::Context& ctx);

  // Waits until nothing waits or runs, or ctx ends.
  void waitIdle(const util::Context& ctx);

  AnnounceStats stats() const;

 private:
  struct item {
    std::string hash;
    util::Clock::time_point queuedAt;
    storage::TimePoint since;  // a catch-up from here covers this block
    bool fromPass = false;
  };

  void worker();
  // Queues it unless the hash already waits. Needs mu_.
  void pushLocked(item it);
  // Counts a dropped announcement and remembers what the catch-up must
  // cover; answers the log line due, if any. Needs mu_.
  std::optional<std::string> noteMissedLocked(const item& it, bool expired);

  const std::shared_ptr<Announcer> dht_;
  const util::Log log_;
  const AnnounceLimits limits_;
  const NowFunc now_;
  util::Context life_ = util::Context::Background();
  util::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;                 // any change of the fields below
  std::deque<item> queue_;                         // guarded by mu_
  std::unordered_set<std::string> waiting_;        // hashes in queue_; guarded by mu_
  AnnounceStats stats_;                            // guarded by mu_
  std::optional<storage::TimePoint> missedSince_;  // guarded by mu_
  uint64_t unreportedDropped_ = 0;                 // guarded by mu_
  uint64_t unreportedExpired_ = 0;                 // guarded by mu_
  std::optional<util::Clock::time_point> lastReport_;  // guarded by mu_

  std::vector<std::thread> workers_;  // set in the constructor only
};

}  // namespace lodestash::provider
