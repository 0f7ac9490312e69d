// FolderWatcher on inotify. One inotify instance per watcher; an eventfd wakes
// a waiting Next on Close, and the context's own wake descriptor ends a wait
// when the context ends.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/folder_watcher.h"

namespace lodestash::platform {
namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

// One read takes at most this much of the kernel's queue; the rest stays
// queued in the kernel (which bounds it and reports overflow).
constexpr size_t kReadBuffer = 64 * 1024;

util::Error SysError(std::string_view what) {
  return util::Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & IN_CREATE) ops |= kWatchCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= kWatchWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kWatchRemove;
  // An entry moved into a folder is new there; one moved out (or a watched
  // folder moved away) is a rename.
  if (mask & IN_MOVED_TO) ops |= kWatchCreate | kWatchRename;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kWatchRename;
  if (mask & IN_ATTRIB) ops |= kWatchChmod;
  return ops;
}

}  // namespace

struct FolderWatcher::Impl {
  int inotifyFd = -1;
  int closeFd = -1;
  std::atomic<bool> closed{false};

  std::mutex mu;
  std::unordered_map<int, std::filesystem::path> dirs;  // watch descriptor -> folder

  // Parsed but not yet delivered; only Next's thread touches it.
  std::deque<WatchNotice> pending;

  void Parse(const char* buf, size_t n) {
    std::lock_guard lock(mu);
    for (size_t off = 0; off + sizeof(inotify_event) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        pending.push_back(WatchEvent{{}, kWatchOverflow});
        continue;
      }
      auto it = dirs.find(ev->wd);
      if (it == dirs.end()) continue;
      if (ev->mask & IN_IGNORED) {  // the watch is gone (folder removed or unmounted)
        dirs.erase(it);
        continue;
      }
      uint32_t ops = OpsOf(ev->mask);
      if (ops == 0) continue;
      std::filesystem::path p = it->second;
      if (ev->len > 0) p /= std::string(ev->name);  // name is NUL-padded
      pending.push_back(WatchEvent{std::move(p), ops});
    }
  }
};

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

util::Result<std::unique_ptr<FolderWatcher>> FolderWatcher::Create() {
  auto impl = std::make_unique<Impl>();
  impl->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotifyFd < 0) return SysError("inotify");
  impl->closeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->closeFd < 0) {
    auto err = SysError("eventfd");
    ::close(impl->inotifyFd);
    return err;
  }
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

FolderWatcher::~FolderWatcher() {
  Close();
  ::close(impl_->inotifyFd);
  ::close(impl_->closeFd);
}

util::Status FolderWatcher::Add(const std::filesystem::path& dir) {
  if (impl_->closed.load()) return ErrWatcherClosed;
  int wd = inotify_add_watch(impl_->inotifyFd, dir.c_str(), kWatchMask);
  if (wd < 0) {
    if (errno == ENOSPC) {
      return util::Error::New(
          fmt::format("watch {}: the limit of watched folders is reached", dir.string()));
    }
    return SysError("watch " + dir.string());
  }
  std::lock_guard lock(impl_->mu);
  impl_->dirs[wd] = dir;
  return util::Ok();
}

util::Result<WatchNotice> FolderWatcher::Next(const util::Context& ctx) {
  char buf[kReadBuffer] __attribute__((aligned(alignof(inotify_event))));
  for (;;) {
    if (impl_->closed.load()) return ErrWatcherClosed;
    if (!impl_->pending.empty()) {
      WatchNotice n = std::move(impl_->pending.front());
      impl_->pending.pop_front();
      return n;
    }
    if (auto err = ctx.Err()) return *err;
    pollfd fds[3] = {
        {impl_->inotifyFd, POLLIN, 0}, {impl_->closeFd, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
    int r = ::poll(fds, 3, ctx.PollTimeoutMs());
    if (r < 0) {
      if (errno == EINTR) continue;
      return WatchNotice{SysError("poll watcher")};
    }
    if (!(fds[0].revents & POLLIN)) continue;  // closed or context: checked above
    ssize_t n = ::read(impl_->inotifyFd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return WatchNotice{SysError("read watcher")};
    }
    impl_->Parse(buf, static_cast<size_t>(n));
  }
}

void FolderWatcher::Close() {
  if (impl_->closed.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(impl_->closeFd, &one, sizeof one);
}

}  // namespace lodestash::platform
