// TestDeadline: the context a test hands to one blocking call, so that a call
// that never returns fails the test instead of hanging it.
//
//   ASSERT_TRUE(b->Connect(TestDeadline(), info).ok());
//   auto ctx = TestDeadline();          // shared by the calls of one exchange
//   auto late = s->Read(TestDeadline(300ms), buf);  // the deadline is the point
#pragma once

#include <chrono>

#include "util/context.h"
#include "util/testing/wait_limit.h"

namespace lodestash::util::testing {

// A context that ends `limit` from now. The default, kWaitLimit, only bounds
// a broken test: use it for every call that is expected to finish, and a
// shorter limit only where running into the deadline is what the test checks.
// No cancel function to call: the deadline is dropped with the last copy of
// the context. Safe from any thread, like any Context.
inline util::Context TestDeadline(std::chrono::nanoseconds limit = kWaitLimit) {
  return util::WithTimeout(util::Context::Background(), limit).first;
}

}  // namespace lodestash::util::testing
