// HTTP/1.1 server: one acceptor thread and one thread per connection, at most
// `maxConnections` at a time, with keep-alive and TCP_NODELAY. Each request is
// read whole (bounded by `maxBodyBytes`) and answered with a Content-Length.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "http/listen.h"
#include "http/request.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::http {

inline const util::Error ErrServerClosed = util::Error::New("http: Server closed");

struct ServerOptions {
  // Larger bodies are refused with 413 before they are read (a declared
  // Content-Length) or as soon as the limit is passed (chunked bodies).
  size_t maxBodyBytes = 16u << 20;
  size_t maxHeaderBytes = 1u << 20;
  int maxConnections = 256;
  // How long a kept-alive connection may wait for its next request.
  util::Duration idleTimeout = std::chrono::seconds(120);
  // How long one read inside a request may wait (slow or stalled senders).
  util::Duration readTimeout = std::chrono::seconds(60);
  // Answers a request whose body is too large (only its head is filled in);
  // the default writes 413 "http: request body too large" as plain text.
  Handler onBodyTooLarge;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves until Shutdown, then waits for the connections to end
  // and returns ErrServerClosed. Any other error is an accept failure.
  util::Status Serve(Listener listener);

  // Stops accepting, closes idle connections and waits up to `timeout` for
  // requests in flight; after that their connections are cut and the error is
  // ErrDeadlineExceeded. Safe to call more than once and from any thread.
  util::Status Shutdown(util::Duration timeout);

 private:
  void serveConn(int fd);
  void connDone(int fd);
  void setIdle(int fd, bool idle);
  bool shuttingDown() const { return shutting_.load(); }

  Handler handler_;
  ServerOptions opts_;
  int wakeFd_ = -1;  // eventfd, readable once shutdown begins
  std::atomic<bool> shutting_{false};

  std::mutex mu_;  // guards conns_
  std::condition_variable cv_;
  std::map<int, bool> conns_;  // open connection descriptors -> idle
};

}  // namespace lodestash::http
