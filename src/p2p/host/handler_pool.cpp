#include "p2p/host/handler_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace lodestash::p2p {

struct HandlerPool::State {
  State(size_t threadsMax, size_t queuedMax, util::Log l)
      : maxThreads(threadsMax == 0 ? 1 : threadsMax), maxQueued(queuedMax), log(std::move(l)) {}

  const size_t maxThreads, maxQueued;
  const util::Log log;

  mutable std::mutex mu;
  std::condition_variable work;    // a task was queued, or the pool stopped
  std::condition_variable exited;  // a thread ended
  // Guarded by mu.
  std::deque<std::function<void()>> queue;
  size_t threads = 0;  // started and not yet ended
  size_t busy = 0;     // running a task; threads - busy are idle or about to take a task
  bool stopped = false;
};

namespace {

using State = HandlerPool::State;

// The pool whose task this thread is running, so that Stop called from a
// task does not wait for the task that called it.
thread_local const State* currentPool = nullptr;

void runTask(const State& st, std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    st.log("p2p: handler task threw: {}", e.what());
  } catch (...) {
    st.log("p2p: handler task threw a non-standard exception");
  }
}

// Hands freed memory back to the system when the thread ends, if armed. The
// first thread-local the thread touches, so it is destroyed last: after the
// caches other modules keep per thread are gone too.
struct ReleaseAtExit {
  bool armed = false;
  ~ReleaseAtExit() {
    if (armed) platform::ReleaseFreeMemory();
  }
};
thread_local ReleaseAtExit releaseAtExit;

// The body of every pool thread. It holds the state alive until it ends.
void workerLoop(std::shared_ptr<State> st) {
  releaseAtExit.armed = false;
  currentPool = st.get();
  bool trim = false;  // the last spare thread of a burst
  std::unique_lock lock(st->mu);
  for (;;) {
    bool spare = st->threads > HandlerPool::kWarmThreads;
    bool woke = st->work.wait_for(
        lock, spare ? HandlerPool::kSpareThreadLifetime : HandlerPool::kIdleThreadLifetime,
        [&] { return st->stopped || !st->queue.empty(); });
    if (st->stopped) break;
    if (!woke) {
      // A spare thread stays on as a warm one when others left meanwhile.
      if (spare && st->threads <= HandlerPool::kWarmThreads) continue;
      trim = (spare && st->threads == HandlerPool::kWarmThreads + 1) || st->threads == 1;
      break;
    }
    auto task = std::move(st->queue.front());
    st->queue.pop_front();
    ++st->busy;
    lock.unlock();
    runTask(*st, task);
    task = nullptr;  // release the captures before counting as idle again
    lock.lock();
    --st->busy;
  }
  --st->threads;
  st->exited.notify_all();
  lock.unlock();
  releaseAtExit.armed = trim;
}

}  // namespace

HandlerPool::HandlerPool(size_t maxThreads, size_t maxQueued, util::Log log)
    : state_(std::make_shared<State>(maxThreads, maxQueued, std::move(log))) {}

HandlerPool::~HandlerPool() { Stop(kDefaultStopWait); }

bool HandlerPool::Submit(std::function<void()> task) {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  if (st.stopped) return false;
  // Every queued task has an idle thread on its way to it, or gets a new
  // thread while the maximum allows; only beyond that does it wait.
  size_t idle = st.threads - st.busy;
  bool start = st.queue.size() >= idle && st.threads < st.maxThreads;
  if (!start && st.queue.size() >= idle + st.maxQueued) return false;
  if (start) {
    try {
      std::thread(workerLoop, state_).detach();
      ++st.threads;
    } catch (const std::system_error& e) {
      st.log("p2p: start handler thread: {}", e.what());
      // Queue it for the threads there are, if there are any and room.
      if (st.threads == 0 || st.queue.size() >= idle + st.maxQueued) return false;
    }
  }
  st.queue.push_back(std::move(task));
  st.work.notify_one();
  return true;
}

size_t HandlerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

bool HandlerPool::Stop(util::Duration wait) {
  State& st = *state_;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(st.mu);
    st.stopped = true;
    dropped.swap(st.queue);
    st.work.notify_all();
  }
  dropped.clear();
  size_t self = currentPool == &st ? 1 : 0;
  std::unique_lock lock(st.mu);
  return st.exited.wait_for(lock, wait, [&] { return st.threads <= self; });
}

}  // namespace lodestash::p2p
