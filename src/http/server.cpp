#include "http/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <thread>

#include "http/conn_poller.h"
#include "http/hangup_watcher.h"

namespace lodestash::http {

namespace {

// How long a handler thread with nothing to do stays for the next request.
constexpr auto kWorkerIdle = std::chrono::seconds(30);

// The server and connection this thread serves, if it is a handler thread:
// Shutdown called from a handler must not wait for itself.
struct ServingConn {
  const Server* server = nullptr;
  int fd = -1;
};
thread_local ServingConn tlsServing;

}  // namespace

Server::Server(Handler handler, ServerOptions opts)
    : handler_(std::move(handler)),
      opts_(std::move(opts)),
      life_(util::WithCancel(util::Context::Background())),
      watcher_(std::make_unique<detail::HangupWatcher>()) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (opts_.maxConnections < 1) opts_.maxConnections = 1;
  if (opts_.maxRequestsPerAddress < 1) opts_.maxRequestsPerAddress = INT_MAX;
}

Server::~Server() {
  (void)Shutdown(std::chrono::seconds(5));
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return active_.empty() && poller_ == nullptr; });
  stopWorkers_ = true;
  workCv_.notify_all();
  cv_.wait(lk, [&] { return workers_ == 0; });
  lk.unlock();
  watcher_.reset();
  life_.second();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Server::setServing(int fd) { tlsServing = fd >= 0 ? ServingConn{this, fd} : ServingConn{}; }

int Server::activeCount() {
  std::lock_guard lk(mu_);
  return static_cast<int>(active_.size());
}

util::Status Server::Serve(Listener listener) {
  util::Status st = util::Ok();
  if (!shuttingDown()) {
    detail::ConnPoller poller(*this, opts_, listener.fd(), wakeFd_);
    {
      std::lock_guard lk(mu_);
      poller_ = &poller;
    }
    st = poller.Run();
    std::lock_guard lk(mu_);
    poller_ = nullptr;
    cv_.notify_all();
  }  // the poller closes the connections it still holds
  listener = Listener();
  if (!st) return st;
  // Wait until Shutdown has drained the requests in flight, so no handler
  // outlives Serve's caller.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return active_.empty(); });
  return ErrServerClosed;
}

void Server::dispatch(std::unique_ptr<detail::ServerConn> c) {
  std::unique_lock lk(mu_);
  SourceLoad& load = sources_[c->source];
  if (load.running < opts_.maxRequestsPerAddress) {
    ++load.running;
    active_.insert(c->fd);
    enqueueLocked(std::move(c));
    return;
  }
  if (load.waiting.size() < opts_.maxQueuedPerAddress) {
    active_.insert(c->fd);
    load.waiting.push_back(std::move(c));
    return;
  }
  // This address already has its share running and a long line behind it.
  lk.unlock();
  detail::CloseConn(*c);
}

void Server::enqueueLocked(std::unique_ptr<detail::ServerConn> c) {
  ready_.push_back(std::move(c));
  if (idleWorkers_ > static_cast<int>(ready_.size()) - 1) {
    workCv_.notify_one();
  } else if (workers_ < opts_.maxConnections) {
    ++workers_;
    std::thread([this] { workerLoop(); }).detach();
  }
  // Otherwise the connection waits for the next handler thread to be free.
}

void Server::releaseSourceLocked(const std::string& source) {
  auto it = sources_.find(source);
  if (it == sources_.end()) return;
  SourceLoad& load = it->second;
  if (!load.waiting.empty()) {
    auto next = std::move(load.waiting.front());
    load.waiting.pop_front();
    enqueueLocked(std::move(next));  // the slot passes on: running stays
    return;
  }
  if (--load.running <= 0) sources_.erase(it);
}

void Server::workerLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idleWorkers_;
    bool woke = workCv_.wait_for(lk, kWorkerIdle, [&] { return !ready_.empty() || stopWorkers_; });
    --idleWorkers_;
    if (ready_.empty()) {
      if (!woke || stopWorkers_) break;
      continue;
    }
    auto c = std::move(ready_.front());
    ready_.pop_front();
    lk.unlock();
    serveConn(std::move(c));
    lk.lock();
  }
  --workers_;
  cv_.notify_all();
}

void Server::waitConnsDone(std::unique_lock<std::mutex>& lk) {
  int own = tlsServing.server == this ? tlsServing.fd : -1;
  cv_.wait(lk, [&] { return active_.empty() || (active_.size() == 1 && active_.count(own)); });
}

util::Status Server::Shutdown(util::Duration timeout) {
  if (shutting_.exchange(true)) {
    std::unique_lock lk(mu_);
    waitConnsDone(lk);
    return util::Ok();
  }
  // The poller stops accepting and closes the connections waiting for a
  // request; requests in flight go on.
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof(one));
  std::unique_lock lk(mu_);
  cv_.notify_all();
  int own = tlsServing.server == this ? tlsServing.fd : -1;
  auto done = [&] { return active_.empty() || (active_.size() == 1 && active_.count(own)); };
  if (cv_.wait_for(lk, timeout, done)) return util::Ok();
  // Out of patience: end every handler's context, then cut the connections
  // (a handler blocked on its socket wakes with an error).
  lk.unlock();
  life_.second();
  lk.lock();
  for (int fd : active_) {
    if (fd != own) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.wait(lk, done);
  return util::ErrDeadlineExceeded;
}

void Server::giveBack(std::unique_ptr<detail::ServerConn> c) {
  std::lock_guard lk(mu_);
  active_.erase(c->fd);
  releaseSourceLocked(c->source);
  cv_.notify_all();
  if (poller_ && !shuttingDown()) {
    poller_->GiveBack(std::move(c));
  } else {
    detail::CloseConn(*c);
  }
}

void Server::closeConn(std::unique_ptr<detail::ServerConn> c, bool linger) {
  if (c->tls) c->tls->Shutdown();
  ::shutdown(c->fd, SHUT_WR);
  if (linger) {
    // Closing with unread input would reset the connection and could destroy
    // the answer before the client reads it. Discard what still arrives for
    // a short while instead (nothing is kept).
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char sink[16384];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{c->fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (::recv(c->fd, sink, sizeof(sink), MSG_DONTWAIT) <= 0) break;
    }
  }
  int fd = c->fd;
  c->tls.reset();
  std::lock_guard lk(mu_);
  active_.erase(fd);
  releaseSourceLocked(c->source);
  ::close(fd);
  cv_.notify_all();
}

}  // namespace lodestash::http
