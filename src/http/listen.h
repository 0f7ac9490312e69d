// TCP listening sockets, and the port fallback shared by the center and the
// web UI: try consecutive ports while the address is in use.
#pragma once

#include <string>

#include "util/error.h"
#include "util/log.h"

namespace lodestash::http {

// An owned listening socket.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd, int port) : fd_(fd), port_(port) {}
  Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  int port() const { return port_; }  // the port actually bound
  // Hands the descriptor over to the caller.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Listens on host:port (port 0 picks a free one). The error of an address in
// use carries EADDRINUSE (util::IsErrno).
util::Result<Listener> Listen(const std::string& host, int port);

// Tries host:startPort. With `wait`, retries the start port every 300 ms for up
// to 10 s while it is in use (a predecessor process still releasing it). Then
// tries `attempts` consecutive ports, logging "port %d was already in use,
// using %d instead" when it moved; "ports %d-%d are all already in use" when
// none was free. Any other failure is returned at once.
util::Result<Listener> ListenWithFallback(const std::string& host, int startPort, int attempts,
                                          bool wait, const util::Log& log);

}  // namespace lodestash::http
