// Internal: notices clients that go away while their request is handled.
//
// A connection thread is busy inside the handler while the request runs, so
// nothing reads the socket then. The watcher keeps one epoll set for the
// whole server and one thread that waits on it: a watched socket that the
// peer resets (or, once the request body has been read, closes) fires the
// callback registered for it, which cancels the request's context.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "util/thread_annotations.h"

namespace lodestash::http::detail {

class HangupWatcher {
 public:
  HangupWatcher();
  // Stops the thread; every registration must have been removed.
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Watches `fd` and calls `gone` once (on the watcher thread, without the
  // watcher's lock held) when the peer resets the connection or, with
  // `afterBody`, also when it shuts down its sending side. Returns the
  // registration id for Arm and Remove; 0 when the socket cannot be watched
  // (the request then simply goes unwatched).
  uint64_t Add(int fd, bool afterBody, std::function<void()> gone);
  // Counts the peer's end of sending as going away from now on (the request
  // body has been read whole, so nothing more is expected).
  void ArmAfterBody(uint64_t id);
  // Stops watching; after it returns `gone` is not running and never runs.
  // Must be called before the descriptor is closed.
  void Remove(uint64_t id);

 private:
  struct Entry {
    int fd;
    std::function<void()> gone;
  };
  void run();

  int epfd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable_any idle_;  // signalled when no callback is running
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  uint64_t running_ GUARDED_BY(mu_) = 0;  // id whose callback runs now, or 0
};

}  // namespace lodestash::http::detail
