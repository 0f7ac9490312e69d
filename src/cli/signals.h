// The shutdown signal of the long-running commands (`center`, `run`).
#pragma once

#include <signal.h>

#include <thread>

#include "util/context.h"

namespace lodestash::cli {

// While alive, SIGINT and SIGTERM call `cancel` (once, from a watcher thread;
// the signal handler itself only writes to an eventfd, which is
// async-signal-safe). The destructor stops the watcher and restores the
// handlers that were installed before. One at a time per process.
class SignalCancel {
 public:
  explicit SignalCancel(util::CancelFunc cancel);
  ~SignalCancel();
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

 private:
  int stopFd_;
  struct sigaction oldInt_ {
  }, oldTerm_{};
  std::thread thread_;
};

}  // namespace lodestash::cli
