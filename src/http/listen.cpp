/*
 * Opens listening sockets and keeps each descriptor with a single owner. Listen resolves the host
 * and takes the first address that can be bound; ListenWithFallback calls it for one port after
 * another and goes by the error's errno. Only EADDRINUSE leads to another try on a port or to the
 * next one.
 */
#include "http/listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace lodestash::http {

Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

util::Result<Listener> Listen(const std::string& host, int port) {
  std::string addr = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // With a null host, AI_PASSIVE yields the wildcard addresses, so an empty host listens on all
  // interfaces.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return util::Errorf("listen tcp {}: {}", addr, gai_strerror(rc));
  int lastErr = EADDRNOTAVAIL;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
      // Saved before close, which may overwrite errno; the last failure is the one reported.
      lastErr = errno;
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // Read back from the socket because with port 0 the kernel picks the number.
    int bound = ss.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    ::freeaddrinfo(res);
    return Listener(fd, bound);
  }
  ::freeaddrinfo(res);
  return util::SysError(fmt::format("listen tcp {}", addr), lastErr);
}

util::Result<Listener> ListenWithFallback(const std::string& host, int startPort, int attempts,
                                          bool wait, const util::Log& log) {
  if (wait) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      auto l = Listen(host, startPort);
      if (l) return l;
      // Another kind of error ends the waiting; the loop below tries the port again and returns
      // the error if it persists.
      if (!util::IsErrno(l.error(), EADDRINUSE)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  // A start port of 8080 with 3 attempts tries 8080, 8081 and 8082.
  for (int i = 0; i < attempts; ++i) {
    int port = startPort + i;
    auto l = Listen(host, port);
    if (l) {
      if (port != startPort) log("port {} was already in use, using {} instead", startPort, port);
      return l;
    }
    if (!util::IsErrno(l.error(), EADDRINUSE)) return l.error();
  }
  return util::Errorf("ports {}-{} are all already in use", startPort, startPort + attempts - 1);
}

}  // namespace lodestash::http
