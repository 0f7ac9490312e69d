// HTTP/1.1 server: one acceptor thread and one thread per connection, at most
// `maxConnections` at a time (so at most that many handlers run at once),
// with keep-alive and TCP_NODELAY. Handlers stream: they read the request
// body as it arrives and write the answer as they go (see request.h).
//
// Bounds on what a client can hold: the head is read into a buffer of at
// most maxHeaderBytes (more is 431) and must arrive within headerTimeout of
// its first byte; each wait for body bytes ends after readTimeout and each
// wait for the client to take answer bytes after writeTimeout; a kept-alive
// connection waits idleTimeout for its next request, and when every slot is
// taken idle connections are closed to make room.
//
// Every handler gets a context that ends when its client goes away (resets
// the connection, or closes it once the body has been read), when the
// server's shutdown grace period runs out, or when the handler returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "http/listen.h"
#include "http/request.h"
#include "util/context.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace lodestash::http {

namespace detail {
class HangupWatcher;
}

inline const util::Error ErrServerClosed = util::Error::New("http: Server closed");

// A duration of 0 (or less) means no limit.
struct ServerOptions {
  size_t maxHeaderBytes = 1u << 20;
  int maxConnections = 256;
  // How long a kept-alive connection may wait for its next request.
  util::Duration idleTimeout = std::chrono::seconds(120);
  // How long a request's head may take to arrive, from its first byte.
  util::Duration headerTimeout = std::chrono::seconds(30);
  // How long one wait for request body bytes may last.
  util::Duration readTimeout = std::chrono::seconds(60);
  // How long one wait for the client to take answer bytes may last.
  util::Duration writeTimeout = std::chrono::seconds(60);
};

// Thread-safe: Serve runs on one thread; Shutdown may be called from any
// thread, including a handler's own (it then waits for the other requests,
// not for its caller's).
class Server {
 public:
  // The handler is called from many connection threads at once.
  explicit Server(Handler handler, ServerOptions opts = {});
  // Shuts down (5 s grace) and waits for every connection to end. Must not
  // run on a handler thread of this server (it would wait for itself).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves until Shutdown, then waits for the connections to end
  // and returns ErrServerClosed. Any other error is an accept failure.
  util::Status Serve(Listener listener);

  // Stops accepting, closes idle connections and waits up to `timeout` for
  // requests in flight; after that their contexts end, their connections
  // are cut, and the error is ErrDeadlineExceeded once they have ended.
  // Safe to call more than once and from any thread; from a handler it
  // waits for the other requests and returns while its caller runs on
  // (Serve returns once that handler has returned too).
  util::Status Shutdown(util::Duration timeout);

 private:
  void serveConn(int fd);
  void connDone(int fd);
  void setIdle(int fd, bool idle);
  bool shuttingDown() const { return shutting_.load(); }
  // Waits until no connection is open, except the caller's own when it is a
  // handler thread.
  void waitConnsDone(std::unique_lock<std::mutex>& lk);

  Handler handler_;
  ServerOptions opts_;
  int wakeFd_ = -1;  // eventfd, readable once shutdown begins
  std::atomic<bool> shutting_{false};
  // Parent of every handler's context; cancelled when the grace period of
  // a shutdown runs out.
  std::pair<util::Context, util::CancelFunc> life_;
  std::unique_ptr<detail::HangupWatcher> watcher_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, bool> conns_ GUARDED_BY(mu_);  // open connection descriptors -> idle
};

}  // namespace lodestash::http
