// HTTP/1.1 server (plain or TLS) with keep-alive and TCP_NODELAY. Handlers
// stream: they read the request body as it arrives and write the answer as
// they go (see request.h).
//
// Threads. One thread (the one that calls Serve) accepts connections and
// reads every request head: a connection takes a handler thread only once a
// whole head has arrived, and gives it back when its answer is done. So
// connections that send nothing, or a head a byte at a time, or sit idle
// between requests, cost a descriptor and a small buffer each, never a
// thread. At most `maxConnections` requests are handled at once; heads that
// are complete while every handler thread is busy wait for the next free one.
//
// Bounds on what clients can hold:
//   - at most maxOpenConnections are open; at that count (or when the
//     process is out of descriptors) the connection that has waited longest
//     for its next request is closed to make room, and a new connection is
//     refused only when every open one is being answered. Accepting never
//     waits.
//   - a new connection must deliver its whole head (TLS handshake included)
//     within headerTimeout of being accepted; a kept-alive connection waits
//     idleTimeout for its next request and then has headerTimeout from that
//     request's first byte. A connection past its deadline is closed without
//     an answer.
//   - a head is at most maxHeaderBytes (more is answered 431); the partial
//     heads of all waiting connections together at most maxPendingHeadBytes
//     (past it the connection holding the most is closed).
//   - each wait for body bytes ends after readTimeout, each wait for the
//     client to take answer bytes after writeTimeout.
//   - one client address (IPv6: one /64) has at most maxRequestsPerAddress
//     requests handled at once; its further complete heads wait in line,
//     at most maxQueuedPerAddress of them (a connection past that is
//     closed). So a client that sends its bodies, or reads its answers, a
//     byte at a time holds a few handler threads, never all of them.
//
// Every handler gets a context that ends when its client goes away (resets
// the connection, or closes it once the body has been read), when the
// server's shutdown grace period runs out, or when the handler returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/listen.h"
#include "http/request.h"
#include "http/tls.h"
#include "util/context.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace lodestash::http {

namespace detail {
class HangupWatcher;
struct ServerConn;
class ConnPoller;
}  // namespace detail

inline const util::Error ErrServerClosed = util::Error::New("http: Server closed");

// A duration of 0 (or less) means no limit.
struct ServerOptions {
  size_t maxHeaderBytes = 1u << 20;
  // Requests handled at once (one thread each).
  int maxConnections = 256;
  // Connections open at once, waiting ones included.
  int maxOpenConnections = 10000;
  // Requests of one client address handled at once (0: no per-address
  // share), and its complete heads waiting behind them.
  int maxRequestsPerAddress = 32;
  size_t maxQueuedPerAddress = 1024;
  // Bytes of incomplete heads held for all waiting connections together.
  size_t maxPendingHeadBytes = 64u << 20;
  // How long a kept-alive connection may wait for its next request.
  util::Duration idleTimeout = std::chrono::seconds(120);
  // How long a request's head may take to arrive: from accepting the
  // connection for its first request, from the first byte for later ones.
  util::Duration headerTimeout = std::chrono::seconds(30);
  // How long one wait for request body bytes may last.
  util::Duration readTimeout = std::chrono::seconds(60);
  // How long one wait for the client to take answer bytes may last.
  util::Duration writeTimeout = std::chrono::seconds(60);
  // When set, every connection speaks TLS with this context (NewServerTls).
  std::shared_ptr<const TlsContext> tls;
};

// Thread-safe: Serve runs on one thread; Shutdown may be called from any
// thread, including a handler's own (it then waits for the other requests,
// not for its caller's).
class Server {
 public:
  // The handler is called from many handler threads at once.
  explicit Server(Handler handler, ServerOptions opts = {});
  // Shuts down (5 s grace) and waits for every connection to end. Must not
  // run on a handler thread of this server (it would wait for itself).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves until Shutdown, then waits for the requests in flight
  // to end and returns ErrServerClosed. Any other error is an accept failure
  // (waiting connections are closed; requests in flight go on).
  util::Status Serve(Listener listener);

  // Stops accepting, closes connections that wait for a request and waits
  // up to `timeout` for requests in flight; after that their contexts end,
  // their connections are cut, and the error is ErrDeadlineExceeded once
  // they have ended. Safe to call more than once and from any thread; from
  // a handler it waits for the other requests and returns while its caller
  // runs on (Serve returns once that handler has returned too).
  util::Status Shutdown(util::Duration timeout);

 private:
  friend class detail::ConnPoller;
  bool shuttingDown() const { return shutting_.load(); }
  // Poller side: hands a connection whose head is complete (or unreadable)
  // to a handler thread.
  void dispatch(std::unique_ptr<detail::ServerConn> c);
  // Puts a connection whose address has a free slot in line for a handler
  // thread, starting one when none is idle and the cap allows.
  void enqueueLocked(std::unique_ptr<detail::ServerConn> c) REQUIRES(mu_);
  // A connection of `source` left its handler thread: its slot passes to the
  // address's next waiting connection, if any.
  void releaseSourceLocked(const std::string& source) REQUIRES(mu_);
  void workerLoop();
  // Handler side: answers the connection's requests, then gives it back to
  // the poller (kept alive) or closes it.
  void serveConn(std::unique_ptr<detail::ServerConn> c);
  // Answers the request whose head is in `c`; true when the connection may
  // carry another (its bytes beyond this request are back in c.head), false
  // when it must close (`linger`: with unread input).
  bool answer(detail::ServerConn& c, bool& linger);
  // Whether the next request's head is here at once (or within a moment);
  // false leaves what arrived of it in `c` for the poller.
  bool nextRequestHere(detail::ServerConn& c);
  void giveBack(std::unique_ptr<detail::ServerConn> c);
  void closeConn(std::unique_ptr<detail::ServerConn> c, bool linger);
  // Waits until no request is in flight, except the caller's own when it is
  // a handler thread.
  void waitConnsDone(std::unique_lock<std::mutex>& lk);
  int activeCount();
  // Marks the calling thread as answering connection `fd` (-1: none).
  void setServing(int fd);

  Handler handler_;
  ServerOptions opts_;
  int wakeFd_ = -1;  // eventfd, readable once shutdown begins
  std::atomic<bool> shutting_{false};
  // Parent of every handler's context; cancelled when the grace period of
  // a shutdown runs out.
  std::pair<util::Context, util::CancelFunc> life_;
  std::unique_ptr<detail::HangupWatcher> watcher_;

  std::mutex mu_;
  std::condition_variable cv_;      // active_ shrank, workers_ shrank
  std::condition_variable workCv_;  // ready_ grew, or workers may stop
  // Descriptors of connections owned by handler threads (or queued for one).
  std::set<int> active_ GUARDED_BY(mu_);
  std::deque<std::unique_ptr<detail::ServerConn>> ready_ GUARDED_BY(mu_);
  // Per client address: requests holding (or queued for) a handler thread,
  // and complete heads waiting for one of those to end. Their descriptors
  // are in active_ too.
  struct SourceLoad {
    int running = 0;
    std::deque<std::unique_ptr<detail::ServerConn>> waiting;
  };
  std::unordered_map<std::string, SourceLoad> sources_ GUARDED_BY(mu_);
  int workers_ GUARDED_BY(mu_) = 0;
  int idleWorkers_ GUARDED_BY(mu_) = 0;
  bool stopWorkers_ GUARDED_BY(mu_) = false;
  // The running poller, to which kept-alive connections go back; null when
  // Serve is not running.
  detail::ConnPoller* poller_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace lodestash::http
