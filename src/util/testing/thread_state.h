// Whether another thread of this process is blocked in a given system call,
// for tests of "a blocked wait wakes up when ...": the test waits until the
// thread really sleeps in the kernel before it cancels or closes, rather than
// sleeping for a while and hoping the thread got there.
//
//   auto r = WakeWhenBlockedInPoll([&] { return conn->Read(ctx, buf); },
//                                  [&] { cancel(); });
//   EXPECT_TRUE(util::Is(r.error(), util::ErrCanceled));
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <initializer_list>
#include <string>

#include "util/testing/eventually.h"

namespace lodestash::util::testing {

// The kernel's id of the calling thread.
inline pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process is at this moment blocked in one of
// the system calls `numbers` (SYS_... values), as /proc reports it. False
// while the thread runs, when it has ended, and when /proc cannot be read.
inline bool BlockedInSyscall(pid_t tid, std::initializer_list<long> numbers) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(in >> nr)) return false;  // "running", or no such thread
  for (long n : numbers) {
    if (n == nr) return true;
  }
  return false;
}

// Blocked in poll or ppoll: how every socket wait of the program sleeps.
inline bool BlockedInPoll(pid_t tid) {
#ifdef SYS_poll
  return BlockedInSyscall(tid, {SYS_poll, SYS_ppoll});
#else
  return BlockedInSyscall(tid, {SYS_ppoll});
#endif
}

// Runs `wait` on a thread of its own, calls `wake` once that thread sleeps
// in poll (or after kWaitLimit, failing the test, when it never does), and
// returns what `wait` returned. The wait is then certainly ended by `wake`,
// not merely raced against it.
template <class Wait, class Wake>
auto WakeWhenBlockedInPoll(Wait wait, Wake wake) {
  std::promise<pid_t> tid;
  auto result = std::async(std::launch::async, [&] {
    tid.set_value(CurrentThreadId());
    return wait();
  });
  pid_t waiter = tid.get_future().get();
  EXPECT_TRUE(Eventually([&] { return BlockedInPoll(waiter); }))
      << "the wait never blocked in poll";
  wake();
  return result.get();
}

}  // namespace lodestash::util::testing
