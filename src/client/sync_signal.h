// syncSignal: tells the sync thread when to walk the sync folder again.
//
// The watcher's reader reports relevant changes (Changed); a sync becomes due
// once a quiet time (the debounce) has passed since the last change, so a
// burst of writes gives one sync after the burst. Other tasks may ask for a
// sync at the next free moment (Request), and the reader reports the end of
// the watcher's streams (End).
//
//   syncSignal sig(500ms);
//   // watcher thread:  sig.Changed();  ...  sig.End();
//   // sync thread:
//   while (sig.Wait(ctx) == syncSignal::Wake::kSync) syncAll(ctx);
//
// Thread-safe: any thread may call Changed, Request and End; Wait is for one
// thread at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "util/context.h"
#include "util/thread_annotations.h"

namespace lodestash::client {

// Whether a watcher event with these operation bits calls for a sync:
// creation, writing and renaming do, and so does an overflow (events were
// lost, anything may have changed); removal and permission changes do not.
bool syncRelevant(uint32_t ops);

class syncSignal {
 public:
  explicit syncSignal(util::Duration debounce) : debounce_(debounce) {}

  // A relevant change: the sync becomes due one debounce after this call
  // (a later change moves it again).
  void Changed();
  // A sync is wanted as soon as the sync thread waits again.
  void Request();
  // The watcher's streams ended: the next Wait answers kEnded.
  void End();

  enum class Wake {
    kSync,   // a sync is due; the change and request marks are cleared
    kEnded,  // End was called
    kDone,   // ctx ended
  };
  // Blocks until a sync is due, End was called or ctx ends (checked in that
  // order of precedence: ctx, End, sync).
  Wake Wait(const util::Context& ctx);

 private:
  const util::Duration debounce_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<util::Clock::time_point> due_ GUARDED_BY(mu_);  // set by Changed
  bool requested_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  uint64_t gen_ GUARDED_BY(mu_) = 0;  // advanced by every call, to wake Wait
};

}  // namespace lodestash::client
