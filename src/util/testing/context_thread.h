// ContextThread: runs a loop that takes a Context on a thread of its own and
// stops it (cancel, then join) when the object goes away, so a test that
// returns early on a failed ASSERT neither leaves the loop running nor
// destroys a joinable std::thread.
//
//   util::Status result = util::Error::New("not run");
//   {
//     ContextThread loop([&](const util::Context& c) { result = RunLoop(c, ...); });
//     ASSERT_TRUE(log.WaitFor(AnyLineStartsWith("rendezvous: connected to ")));
//   }  // cancelled and joined here; `result` is set
#pragma once

#include <thread>
#include <utility>

#include "util/context.h"

namespace lodestash::util::testing {

// Not copyable or movable. Stop and the destructor must be called from one
// thread (the test's), never from the loop itself.
class ContextThread {
 public:
  template <class F>
  explicit ContextThread(F f) : life_(util::WithCancel(util::Context::Background())) {
    thread_ = std::thread([f = std::move(f), ctx = life_.first]() mutable { f(ctx); });
  }
  ~ContextThread() { Stop(); }
  ContextThread(const ContextThread&) = delete;
  ContextThread& operator=(const ContextThread&) = delete;

  // Cancels the loop's context and waits for the loop to return; later calls
  // do nothing.
  void Stop() {
    life_.second();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::pair<util::Context, util::CancelFunc> life_;
  std::thread thread_;
};

}  // namespace lodestash::util::testing
