// A bounded pool of threads for inbound stream handlers: threads are started
// on demand up to a maximum, tasks wait in a bounded queue, and Submit refuses
// work beyond it so a peer cannot pile up unbounded threads or memory.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lodestash::p2p {

class HandlerPool {
 public:
  HandlerPool(size_t maxThreads, size_t maxQueued);
  ~HandlerPool();

  // False when the pool is stopped or its queue is full.
  bool Submit(std::function<void()> task);
  // Refuses new tasks, lets running ones finish, drops queued ones, joins.
  void Stop();

 private:
  void run();

  const size_t maxThreads_, maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace lodestash::p2p
