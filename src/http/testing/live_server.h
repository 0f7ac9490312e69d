// Test helpers for anything served over HTTP: a real Server on a loopback
// port, and a raw TCP client for what a well-behaved client never sends.
//
//   LiveServer s(router.AsHandler());
//   auto res = s.Get("/api/x");                 // through http::Do
//   RawConn c(s.port());
//   c.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
//   std::string answer = c.ReadUntilClosed();
//
// Header-only, for tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "http/client.h"
#include "http/server.h"
#include "util/testing/wait_limit.h"

namespace lodestash::http::testing {

// A server on 127.0.0.1 with a free port, serving on its own thread; shut
// down (5 s grace) and joined when destroyed.
class LiveServer {
 public:
  explicit LiveServer(Handler h, ServerOptions opts = {})
      : secure_(opts.tls != nullptr), server_(std::move(h), std::move(opts)) {
    auto l = Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    port_ = l->port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable {
      auto st = server_.Serve(std::move(l));
      serveResult_ = st.ok() ? "ok" : st.error().Message();
    });
  }
  ~LiveServer() { (void)Stop(); }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // Shuts down with `grace` and waits for Serve to return; the result of the
  // shutdown (the first call's; later calls return Ok).
  util::Status Stop(util::Duration grace = std::chrono::seconds(5)) {
    if (!thread_.joinable()) return util::Ok();
    auto st = server_.Shutdown(grace);
    thread_.join();
    return st;
  }

  // "http://127.0.0.1:<port><path>", or https:// when the server has TLS.
  std::string url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", secure_ ? "https" : "http", port_, path);
  }
  // Options of the requests Send makes (the CA to trust for https).
  ClientOptions& clientOptions() { return clientOpts_; }
  Server& server() { return server_; }
  int port() const { return port_; }
  // What Serve returned ("ok" or the error's text), once Stop returned.
  const std::string& serveResult() const { return serveResult_; }

  // One request through http::Do under kWaitLimit; a failure fails the test
  // and gives an empty response.
  ClientResponse Send(const std::string& method, std::string_view path, std::string body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), util::testing::kWaitLimit);
    auto r = Do(ctx, req, clientOpts_);
    EXPECT_TRUE(r.ok()) << method << " " << path << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : ClientResponse{};
  }
  ClientResponse Get(std::string_view path) { return Send("GET", path); }

 private:
  bool secure_;
  ClientOptions clientOpts_;
  Server server_;
  int port_ = 0;
  std::thread thread_;
  std::string serveResult_;
};

// A plain TCP connection to 127.0.0.1:port whose reads give up after
// kWaitLimit (so a server that never answers fails the test, not hangs it).
// `fromIp` (another loopback address such as "127.0.0.2") makes it look like
// a different client.
class RawConn {
 public:
  explicit RawConn(int port, const char* fromIp = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fromIp) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, fromIp, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
        connectErr_ = errno;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connectErr_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? 0 : errno;
    auto limit = std::chrono::duration_cast<std::chrono::seconds>(util::testing::kWaitLimit);
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  int fd() const { return fd_; }
  // errno of the connect (0 when it succeeded).
  int connectError() const { return connectErr_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Ends our sending side (the server reads end of stream).
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Aborts the connection with a reset instead of an orderly close.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until the server closes the connection (or the read limit passes).
  std::string ReadUntilClosed() {
    std::string out;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until `marker` has arrived (true) or the connection ends (false).
  bool ReadUntil(std::string_view marker, std::string& out) {
    char buf[16384];
    while (out.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
  int connectErr_ = 0;
};

// Sends raw bytes on a fresh connection, ends the sending side unless told
// not to, and reads until the server closes.
inline std::string RawExchange(int port, std::string_view bytes, bool shutWrite = true) {
  RawConn c(port);
  EXPECT_EQ(c.connectError(), 0);
  c.Send(bytes);
  if (shutWrite) c.ShutdownWrite();
  return c.ReadUntilClosed();
}

}  // namespace lodestash::http::testing
