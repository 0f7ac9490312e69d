// Eventually: polls a condition until it holds, for states that nothing in
// the code under test announces (a routing table's size, a port that stops
// listening, a kernel lock that gains a waiter). When the code does announce
// the event (a log line, a callback, a process exit, a future), wait on that
// instead: LogLines::WaitFor, EventRecorder::WaitFor, waitpid, future.get().
#pragma once

#include <chrono>
#include <thread>

#include "util/testing/wait_limit.h"

namespace lodestash::util::testing {

// Calls `cond` until it returns true (then true) or until `limit` has passed
// (then false), sleeping 10 ms between calls. Use the
// result in an assertion: ASSERT_TRUE(Eventually([&] { return ...; })).
template <class F>
bool Eventually(F&& cond, std::chrono::nanoseconds limit = kWaitLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace lodestash::util::testing
