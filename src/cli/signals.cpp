/*
 * Moves the reaction to SIGINT and SIGTERM from the signal handler to a watcher thread. The
 * handler writes to one eventfd and the destructor to another; the thread polls both and calls
 * cancel only if the first is readable.
 */
#include "cli/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace lodestash::cli {

namespace {

int signalFd = -1;

void onSignal(int) {
  uint64_t one = 1;
  // The write may change errno under the code that the signal interrupted, so the old value is put
  // back.
  int saved = errno;
  [[maybe_unused]] auto n = ::write(signalFd, &one, sizeof(one));
  errno = saved;
}

}  // namespace

SignalCancel::SignalCancel(util::CancelFunc cancel) {
  if (signalFd < 0) signalFd = ::eventfd(0, EFD_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt_);
  ::sigaction(SIGTERM, &sa, &oldTerm_);
  thread_ = std::thread([this, cancel = std::move(cancel)] {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents & POLLIN) cancel();
  });
}

SignalCancel::~SignalCancel() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof(one));
  thread_.join();
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  ::close(stopFd_);
}

}  // namespace lodestash::cli
