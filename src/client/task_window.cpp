#include "client/task_window.h"

namespace lodestash::client {

taskWindow::~taskWindow() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void taskWindow::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ < width_; });
  queue_.push_back(std::move(task));
  ++pending_;
  // Never fewer threads than unfinished tasks: none waits for a thread.
  bool spawn = threads_.size() < pending_;
  lock.unlock();
  cv_.notify_all();
  if (spawn) threads_.emplace_back([this] { work(); });
}

void taskWindow::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ == 0; });
}

void taskWindow::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captures go before the window counts the task done
    lock.lock();
    --pending_;
    cv_.notify_all();
  }
}

}  // namespace lodestash::client
