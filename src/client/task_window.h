// taskWindow: runs submitted tasks on up to `width` threads of its own, with
// at most `width` tasks submitted and not yet finished, so whatever each task
// holds (a chunk of up to 1 MiB) is bounded by the window:
//
//   taskWindow w(8);
//   for (...) w.Submit([blob = std::move(blob)] { replicate(blob); });
//   w.Wait();
//
// Submit blocks while the window is full. Threads are started on demand and
// end with the window. Submit and Wait are for one producer thread; tasks
// run on the window's threads and must not call Submit or Wait. The
// destructor waits for every submitted task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/thread_annotations.h"

namespace lodestash::client {

class taskWindow {
 public:
  explicit taskWindow(size_t width) : width_(width == 0 ? 1 : width) {}
  ~taskWindow();
  taskWindow(const taskWindow&) = delete;
  taskWindow& operator=(const taskWindow&) = delete;

  void Submit(std::function<void()> task);
  // Blocks until every submitted task has finished.
  void Wait();

 private:
  void work();

  const size_t width_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t pending_ GUARDED_BY(mu_) = 0;  // submitted and not finished
  bool closing_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // touched by the producer only
};

}  // namespace lodestash::client
