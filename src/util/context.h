// Context: a deadline plus a cancel signal, passed as the first argument to
// every operation that can wait. Children end when their parent ends.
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

  // Waits on `cv` until `pred()` holds or the context ends; returns pred().
  // The context's end notifies `cv`; waits are also sliced so a notification
  // that races with going to sleep costs at most one slice.
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    std::stop_callback wake(Token(), [&cv] { cv.notify_all(); });
    while (!pred()) {
      if (Done()) return false;
      auto until = Clock::now() + std::chrono::milliseconds(100);
      auto dl = Deadline();
      if (dl && *dl < until) until = *dl;
      cv.wait_until(lock, until);
    }
    return true;
  }

  // Sleeps for `d` or until the context ends; false when it ended.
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

}  // namespace lodestash::util
