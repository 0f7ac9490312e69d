#include "p2p/host/handler_pool.h"

namespace lodestash::p2p {

HandlerPool::HandlerPool(size_t maxThreads, size_t maxQueued)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), maxQueued_(maxQueued) {}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  if (idle_ == 0 && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { run(); });
    ++idle_;  // counted as idle until it takes its first task
  } else if (queue_.size() >= maxQueued_ + idle_) {
    return false;
  }
  queue_.push_back(std::move(task));
  cv_.notify_one();
  return true;
}

void HandlerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    task();
    task = nullptr;  // release captures before waiting again
    lock.lock();
    ++idle_;
  }
}

void HandlerPool::Stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
    dropped.swap(queue_);
    cv_.notify_all();
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

}  // namespace lodestash::p2p
