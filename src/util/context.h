// Context: a deadline plus a cancel signal, passed as the first argument to
// every operation that can wait. Children end when their parent ends.
// A Context is a small handle: copies share one state, and every method is
// safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "util/error.h"

namespace lodestash::util {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context {
 public:
  // A context that never ends.
  static Context Background();

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done(); unset before.
  std::optional<Error> Err() const;
  // The effective deadline (the earliest along the chain), if any.
  std::optional<Clock::time_point> Deadline() const;
  // Milliseconds until the deadline for poll(): -1 without a deadline, 0 when
  // already done. Rounded up so a wait never ends before the deadline.
  int PollTimeoutMs() const;

  // A stop token that is requested when the context ends (cancel or deadline).
  std::stop_token Token() const;

  // A file descriptor that becomes readable when the context ends, for waits
  // in poll() beside sockets. Owned by the context; do not close it.
  int WakeFd() const;

  // Waits on `cv` until `pred()` holds or the context ends; returns pred()
  // (false means the context ended, and Err() is then set). `lock` must hold
  // the mutex that guards pred's state; it is held again on return. The
  // context's end wakes the wait by notification, with no lost wakeup: the
  // wait rides on the condition variable's stop-token wait, which checks the
  // token and sleeps under the variable's own lock, the same lock the
  // notification takes.
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, Token(), std::move(pred));
  }

  // Sleeps for `d` or until the context ends (woken by notification);
  // false when it ended.
  bool SleepFor(Duration d) const;

  struct State;  // implementation detail, defined in context.cpp

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&,
                                                                Clock::time_point);
  std::shared_ptr<State> state_;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
};

using CancelFunc = std::function<void()>;

// A child context and the function that cancels it (safe to call many times).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// A child of `parent` that also ends when `other` ends: for work that must
// stop with whichever of two lifetimes closes first (a stream handler ends with
// its host and with the service it belongs to). Cancels the child when
// destroyed; not copyable or movable, so keep it in scope while the child is
// in use. Thread-safe like any Context.
class LinkedContext {
 public:
  LinkedContext(const Context& parent, const Context& other)
      : pair_(WithCancel(parent)), link_(other.Token(), pair_.second) {}
  ~LinkedContext() { pair_.second(); }
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;

  const Context& Get() const { return pair_.first; }

 private:
  std::pair<Context, CancelFunc> pair_;
  std::stop_callback<CancelFunc> link_;
};

// For tests: how many deadlines the process-wide deadline timer is holding.
// A context's entry goes when its deadline fires, when it is cancelled (or
// ends with its parent), and when the last copy of it is dropped.
size_t PendingDeadlinesForTest();

}  // namespace lodestash::util
