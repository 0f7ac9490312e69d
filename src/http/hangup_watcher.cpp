/*
 * Runs one thread that blocks in epoll_wait and turns socket events into callbacks. Each event
 * carries a registration id rather than a pointer, so an event for an entry already removed just
 * finds nothing in the map. The mutex guards the map and the id of the running callback, which
 * Remove waits on.
 */
#include "http/hangup_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

namespace lodestash::http::detail {

namespace {
// Callers' ids start at 1, which leaves 0 for the wake descriptor and for "not watched".
constexpr uint64_t kWakeId = 0;
}

HangupWatcher::HangupWatcher() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ >= 0 && wakeFd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    thread_ = std::thread([this] { run(); });
  }
}

HangupWatcher::~HangupWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    // Makes the eventfd readable, so run() sees kWakeId and returns; the descriptors are closed
    // only after the join, as the thread still uses them.
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof(one));
    thread_.join();
  }
  if (epfd_ >= 0) ::close(epfd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

uint64_t HangupWatcher::Add(int fd, bool afterBody, std::function<void()> gone) {
  if (!thread_.joinable()) return 0;
  std::lock_guard lk(mu_);
  uint64_t id = nextId_++;
  epoll_event ev{};
  // EPOLLERR and EPOLLHUP are always reported; a reset sets both.
  ev.events = afterBody ? static_cast<uint32_t>(EPOLLRDHUP) : 0u;
  ev.data.u64 = id;
  // An event may fire before the entry is stored, but run() needs the lock held here before it
  // looks the id up.
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  entries_.emplace(id, Entry{fd, std::move(gone)});
  return id;
}

void HangupWatcher::ArmAfterBody(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  ev.data.u64 = id;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, it->second.fd, &ev);
}

void HangupWatcher::Remove(uint64_t id) {
  if (id == 0) return;
  std::unique_lock lk(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    entries_.erase(it);
  }
  // Waits only for this id's callback. A callback must not remove its own id, or it would wait for
  // itself.
  idle_.wait(lk, [&] { return running_ != id; });
}

void HangupWatcher::run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epfd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) return;
      std::function<void()> gone;
      {
        std::lock_guard lk(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;  // removed after the event was queued
        // Fires once: the descriptor leaves the set so a level-triggered
        // hang-up does not report again and again.
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        gone = std::move(it->second.gone);
        entries_.erase(it);
        // Set under the same lock that erases the entry, so Remove finds either the entry or the
        // running id, with no gap between.
        running_ = id;
      }
      gone();
      {
        std::lock_guard lk(mu_);
        running_ = 0;
      }
      idle_.notify_all();
    }
  }
}

}  // namespace lodestash::http::detail
