// A bounded pool of threads for inbound stream handlers: threads are started
// on demand up to a maximum, tasks wait in a bounded queue, and Submit refuses
// work beyond it so a peer cannot pile up unbounded threads or memory.
//
//   HandlerPool pool(128, 1024, log);
//   if (!pool.Submit([s] { serve(s); })) s->Reset();
//   ...
//   pool.Stop(std::chrono::seconds(5));
//
// Thread-safety: every method may be called from any thread, including from
// a task running on the pool. The pool's threads share its state through a
// reference count, so a thread still running a task after Stop gave up on it
// (or after the pool object is destroyed) touches no freed memory; whatever a
// task itself uses must stay alive for as long as the task runs.
#pragma once

#include <functional>
#include <memory>

#include "util/context.h"
#include "util/log.h"

namespace lodestash::p2p {

class HandlerPool {
 public:
  // How long the destructor's Stop waits for running tasks.
  static constexpr util::Duration kDefaultStopWait = std::chrono::seconds(5);
  // An idle thread ends after this long without work (it is restarted on
  // demand), so a burst does not leave its threads behind for good.
  static constexpr util::Duration kIdleThreadLifetime = std::chrono::seconds(60);
  // Threads beyond the first kWarmThreads end sooner, after this long idle:
  // whatever a thread keeps for its next task (a read buffer, a parser) goes
  // with it, so after a burst only a few threads hold such memory. When the
  // last of them has gone (and when the last thread of all goes), the memory
  // freed is handed back to the system (platform::ReleaseFreeMemory).
  static constexpr size_t kWarmThreads = 2;
  static constexpr util::Duration kSpareThreadLifetime = std::chrono::seconds(2);

  // maxThreads 0 counts as 1. maxQueued is how many tasks may wait once all
  // maxThreads threads are busy. `log` gets a line for each task that throws.
  HandlerPool(size_t maxThreads, size_t maxQueued, util::Log log = {});
  // Stop(kDefaultStopWait).
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues `task`; it starts as soon as a thread is free, and a new thread is
  // started for it when none is free and fewer than maxThreads run. Returns
  // false (and drops the task) when the pool is stopped, or when every thread
  // is busy and maxQueued tasks are already waiting. A task that throws is
  // logged and its thread goes on with the next task.
  bool Submit(std::function<void()> task);

  // Refuses new tasks, drops the queued ones (outside the lock: their
  // captures are destroyed on the caller's thread), and waits up to `wait`
  // for the running tasks to return. Called from a task, it does not wait for
  // that task itself. Returns true when every other thread finished, false
  // when some task was still running at the end of `wait` (that task goes on
  // and its thread ends when it returns). Later calls only wait again.
  bool Stop(util::Duration wait);

  // Threads alive now (busy or idle), for tests and diagnostics.
  size_t Threads() const;

  struct State;  // implementation detail, defined in handler_pool.cpp

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lodestash::p2p
