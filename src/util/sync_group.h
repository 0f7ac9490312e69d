// SyncGroup: lets many threads that each need their own earlier writes on
// disk share flushes. Each thread writes (appends to a file, renames into a
// folder) and then calls Sync, which returns once a flush that began after
// the call has finished. Threads that call while a flush runs all wait for
// the next one, which one of them runs for everybody: under load the number
// of flushes grows with the number of flush times, not of callers.
//
//   util::SyncGroup dirSync([&] { return util::SyncDir(dir); });
//   rename(tmp, final);
//   LS_TRY_STATUS(dirSync.Sync());   // the rename is durable
//
// Thread-safe. The flush function runs on a calling thread, never two at
// once; it must not call Sync of the same group.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "util/error.h"
#include "util/thread_annotations.h"

namespace lodestash::util {

class SyncGroup {
 public:
  explicit SyncGroup(std::function<Status()> flush) : flush_(std::move(flush)) {}
  SyncGroup(const SyncGroup&) = delete;
  SyncGroup& operator=(const SyncGroup&) = delete;

  // Waits for a flush that began after this call (running it when no other
  // caller does) and answers its outcome. When a flush fails, every caller
  // that needed it gets its error: a later flush that succeeds does not show
  // that the earlier writes reached the disk.
  Status Sync();

  // Flushes run so far (for tests and benchmarks).
  uint64_t Flushes() const;

 private:
  const std::function<Status()> flush_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  uint64_t started_ GUARDED_BY(mu_) = 0;   // flushes begun
  uint64_t finished_ GUARDED_BY(mu_) = 0;  // flushes ended
  bool running_ GUARDED_BY(mu_) = false;
  uint64_t failedAt_ GUARDED_BY(mu_) = 0;  // the last flush that failed (0: none)
  std::optional<Error> failure_ GUARDED_BY(mu_);
};

}  // namespace lodestash::util
