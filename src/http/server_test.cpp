// The router, the server and the client together on a real loopback socket.
#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

#include "http/access_log.h"
#include "http/client.h"
#include "http/router.h"
#include "util/testing/deadline.h"
#include "util/testing/event_recorder.h"
#include "util/testing/eventually.h"
#include "util/testing/log_lines.h"

namespace lodestash::http {
namespace {

using namespace std::chrono_literals;
using util::testing::kWaitLimit;

// A server on 127.0.0.1 with a free port, serving on its own thread.
class LiveServer {
 public:
  explicit LiveServer(Handler h, ServerOptions opts = {}) : server_(std::move(h), std::move(opts)) {
    auto l = Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    port_ = l->port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable {
      auto st = server_.Serve(std::move(l));
      serveResult_ = st.ok() ? "ok" : st.error().Message();
    });
  }
  ~LiveServer() {
    (void)server_.Shutdown(5s);
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  Server& server() { return server_; }
  int port() const { return port_; }
  std::thread& thread() { return thread_; }
  std::string serveResult_;

 private:
  Server server_;
  int port_ = 0;
  std::thread thread_;
};

ClientResponse get(const std::string& method, const std::string& url, std::string body = "") {
  ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  auto r = Do(util::testing::TestDeadline(), req);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return r.ok() ? *r : ClientResponse{};
}

// A TCP connection attempt to 127.0.0.1:port: the descriptor, and errno
// when the connect failed (0 when it succeeded).
std::pair<int, int> connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return {fd, rc == 0 ? 0 : errno};
}

// Whether nothing listens on 127.0.0.1:port any more.
bool refused(int port) {
  auto [fd, err] = connectLoopback(port);
  ::close(fd);
  return err == ECONNREFUSED;
}

// Sends raw bytes and reads until the server closes.
std::string rawExchange(int port, const std::string& bytes, bool shutWrite = true) {
  auto [fd, err] = connectLoopback(port);
  EXPECT_EQ(err, 0);
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kWaitLimit).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (shutWrite) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Router testRouter() {
  Router r;
  r.Handle("POST", "/api/v1/tickets/{id}/close",
           [](ResponseWriter& w, Request& req) { w.Write("close " + req.PathValue("id")); });
  r.Handle("GET", "/api/v1/tickets/{id}/close",
           [](ResponseWriter& w, Request&) { w.Write("get-close"); });
  r.Handle("GET", "/api/v1/tickets/special/close",
           [](ResponseWriter& w, Request&) { w.Write("never"); });
  r.Handle("DELETE", "/api/v1/items/{key}", [](ResponseWriter& w, Request& req) {
    w.WriteHeader(202);
    w.Write(req.PathValue("key") + "|" + req.Query().Get("why"));
  });
  r.Handle("POST", "/echo", [](ResponseWriter& w, Request& req) {
    w.SetHeader("Content-Type", "application/octet-stream");
    w.Write(req.body);
  });
  return r;
}

TEST(Server, RoutesMethodsAndFallbacks) {
  Router router = testRouter();
  LiveServer s(router.AsHandler());
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"POST", "/api/v1/tickets/S12/close", 200, "close S12"},
      // registration order: the parameter route shadows the literal one
      {"GET", "/api/v1/tickets/special/close", 200, "get-close"},
      {"POST", "/api/v1/tickets/a%2Fb/close", 200,
       "close a/b"},  // escaped slash stays in the segment
      {"DELETE", "/api/v1/items/k%20y?why=a+b", 202, "k y|a b"},
      {"PUT", "/api/v1/tickets/S1/close", 405, "Method Not Allowed\n"},
      {"GET", "/api/v1/tickets//close", 404, "404 page not found\n"},  // empty parameter
      {"GET", "/api/v1/tickets/S1", 404, "404 page not found\n"},
      {"GET", "/nope", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto res = get(c.method, s.url(c.path));
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
  auto res = get("PUT", s.url("/api/v1/tickets/S1/close"));
  EXPECT_EQ(res.Header("Allow"), "POST, GET");
  EXPECT_EQ(get("GET", s.url("/nope")).Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Server, BodyLimitAnswers413WithoutReadingTheBody) {
  Router router = testRouter();
  ServerOptions opts;
  opts.maxBodyBytes = 1024;
  LiveServer s(router.AsHandler(), opts);
  EXPECT_EQ(get("POST", s.url("/echo"), std::string(1024, 'x')).body.size(), 1024u);

  // A declared length over the limit is answered at once although no body
  // byte was sent (the socket stays open for writing on our side).
  std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17000000\r\n\r\n";
  std::string reply = rawExchange(s.port(), head, false);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;

  // A chunked body is cut off once it passes the limit.
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; ++i) chunked += "200\r\n" + std::string(512, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  reply = rawExchange(s.port(), chunked);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  Router router = testRouter();
  LiveServer s(router.AsHandler());
  std::string two =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nde";
  std::string reply = rawExchange(s.port(), two);
  EXPECT_NE(reply.find("\r\n\r\nabc"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\nde"), std::string::npos) << reply;
  EXPECT_EQ(rawExchange(s.port(), "garbage\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
}

TEST(Server, AccessLogSeesStatusAndHandlerFaultsBecome500) {
  util::testing::EventRecorder<std::string> logged;
  Router router = testRouter();
  router.Handle("GET", "/boom", [](ResponseWriter&, Request&) { throw std::runtime_error("x"); });
  Handler h = WithAccessLog(router.AsHandler(), [&](const Request& r, int status, util::Duration) {
    logged.Push(fmt::format("{} {} {} {}", r.method, r.path, status,
                            r.remoteAddr.rfind("127.0.0.1:", 0) == 0));
  });
  LiveServer s(h);
  get("DELETE", s.url("/api/v1/items/k"));
  get("POST", s.url("/echo"), "x");
  get("GET", s.url("/missing?x=1"));
  EXPECT_EQ(get("GET", s.url("/boom")).status, 500);
  // Logged before each answer is sent, so they are all there already.
  std::vector<std::string> lines = logged.All();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "DELETE /api/v1/items/k 202 true");
  EXPECT_EQ(lines[1], "POST /echo 200 true");  // status never set explicitly
  EXPECT_EQ(lines[2], "GET /missing 404 true");
}

TEST(Server, GracefulShutdownLetsRequestsInFlightFinish) {
  Router router;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  router.Handle("GET", "/slow", [&](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    w.Write("done");
  });
  auto s = std::make_unique<LiveServer>(router.AsHandler());
  std::string url = s->url("/slow");
  auto answer = std::async(std::launch::async, [&] { return get("GET", url); });
  entered.get_future().wait();
  // The handler is held until the shutdown has closed the listener, so the
  // request is in flight while the server shuts down.
  auto shutdown = std::async(std::launch::async, [&] { return s->server().Shutdown(kWaitLimit); });
  bool stoppedListening = util::testing::Eventually([&] { return refused(s->port()); });
  release.set_value();
  EXPECT_TRUE(stoppedListening) << "new connections are still accepted during shutdown";
  EXPECT_EQ(answer.get().body, "done");
  EXPECT_TRUE(shutdown.get().ok());
  s->thread().join();
  EXPECT_EQ(s->serveResult_, ErrServerClosed.Message());
  s->thread() = std::thread([] {});
}

TEST(Client, DeadlineOrCancelEndsAWaitForAnAnswer) {
  // A listening socket that nobody answers: the request goes out, no answer
  // comes, and only the context can end the wait (a hang fails the test by
  // its timeout).
  for (bool byCancel : {false, true}) {
    SCOPED_TRACE(byCancel ? "cancel" : "deadline");
    auto l = Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    auto [ctx, cancel] = byCancel ? util::WithCancel(util::Context::Background())
                                  : util::WithTimeout(util::Context::Background(), 200ms);
    ClientRequest req{"POST", fmt::format("http://127.0.0.1:{}/x", l->port()), {}, "{}"};
    auto answer = std::async(std::launch::async, [&, ctx = ctx] { return Do(ctx, req); });
    if (byCancel) {
      // Cancel once the whole request has arrived: the client is then
      // waiting for the answer, not connecting or sending.
      int fd = ::accept(l->fd(), nullptr, nullptr);
      std::string got;
      char buf[512];
      ssize_t n;
      while (got.find("\r\n\r\n{}") == std::string::npos &&
             (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        got.append(buf, static_cast<size_t>(n));
      }
      cancel();
      EXPECT_NE(got.find("\r\n\r\n{}"), std::string::npos) << got;
      ::close(fd);
    }
    auto r = answer.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(util::Is(r.error(), byCancel ? util::ErrCanceled : util::ErrDeadlineExceeded))
        << r.error().Message();
    EXPECT_EQ(r.error().Message().rfind("Post \"http://127.0.0.1:", 0), 0u) << r.error().Message();
  }
}

TEST(Client, RefusesOversizedAnswersAndBadUrls) {
  Router router;
  router.Handle("GET", "/big",
                [](ResponseWriter& w, Request&) { w.Write(std::string(4096, 'z')); });
  LiveServer s(router.AsHandler());
  ClientOptions opts;
  opts.maxResponseBytes = 1000;
  EXPECT_FALSE(
      Do(util::Context::Background(), ClientRequest{"GET", s.url("/big"), {}, ""}, opts).ok());
  EXPECT_FALSE(Do(util::Context::Background(), ClientRequest{"GET", "https://x/", {}, ""}).ok());
  EXPECT_FALSE(Do(util::Context::Background(), ClientRequest{"GET", "not a url", {}, ""}).ok());
}

TEST(Listen, FallbackMovesToTheNextFreePort) {
  auto first = Listen("127.0.0.1", 0);
  ASSERT_TRUE(first.ok());
  int taken = first->port();
  util::testing::LogLines logged;
  auto next = ListenWithFallback("127.0.0.1", taken, 10, false, logged.Log());
  if (next.ok()) {  // taken+1 may itself be in use on a busy machine
    EXPECT_GT(next->port(), taken);
    EXPECT_EQ(logged.All(),
              std::vector<std::string>{fmt::format("port {} was already in use, using {} instead",
                                                   taken, next->port())});
  }
  auto none = ListenWithFallback("127.0.0.1", taken, 1, false, logged.Log());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            fmt::format("ports {}-{} are all already in use", taken, taken));
}

}  // namespace
}  // namespace lodestash::http
