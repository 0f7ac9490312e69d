// EventRecorder<T>: a thread-safe list of events that a test can wait on.
//
// Code under test reports through a callback that calls Push (from any
// thread); the test then waits for the state it expects with WaitFor, which
// wakes on every push instead of sleeping and polling:
//
//   EventRecorder<int> statuses;
//   Handler h = WithAccessLog(inner, [&](const Request&, int status, util::Duration) {
//     statuses.Push(status);
//   });
//   ...
//   ASSERT_TRUE(statuses.WaitFor([](const auto& v) { return v.size() >= 2; }));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include "util/testing/wait_limit.h"

namespace lodestash::util::testing {

// Safe to use from several threads. Not copyable or movable: callbacks hold a
// reference to it, so it must outlive every callback that pushes into it.
template <class T>
class EventRecorder {
 public:
  EventRecorder() = default;
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // Appends `item` and wakes every waiter.
  void Push(T item) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }

  // Blocks until `pred(items)` is true or `limit` has passed, evaluating it
  // at once and again after every Push. Returns the last result of `pred`.
  // `pred` gets the items in push order and runs under the recorder's lock:
  // it must not call back into this recorder.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::nanoseconds limit = kWaitLimit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(std::as_const(items_)); });
  }

  // A copy of the items recorded so far, in push order.
  std::vector<T> All() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 protected:
  // Returns fn(items) computed under the lock, for queries of derived types.
  template <class F>
  auto Read(F fn) const {
    std::lock_guard lock(mu_);
    return fn(std::as_const(items_));
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<T> items_;  // guarded by mu_
};

// Lets failure messages show what was recorded: << PrintToString(recorder).
template <class T>
void PrintTo(const EventRecorder<T>& r, std::ostream* os) {
  *os << ::testing::PrintToString(r.All());
}

}  // namespace lodestash::util::testing
