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
#include "http/testing/live_server.h"
#include "util/testing/event_recorder.h"
#include "util/testing/eventually.h"
#include "util/testing/log_lines.h"

namespace lodestash::http {
namespace {

using namespace std::chrono_literals;
using util::testing::kWaitLimit;

using testing::LiveServer;
using testing::RawConn;
using testing::RawExchange;

// Whether nothing listens on 127.0.0.1:port any more.
bool refused(int port) { return RawConn(port).connectError() == ECONNREFUSED; }

Router testRouter() {
  Router r;
  r.Handle("POST", "/api/v1/tickets/{id}/close",
           [](const util::Context&, ResponseWriter& w, Request& req) {
             (void)w.Write("close " + req.PathValue("id"));
           });
  r.Handle("GET", "/api/v1/tickets/{id}/close",
           [](const util::Context&, ResponseWriter& w, Request&) { (void)w.Write("get-close"); });
  r.Handle("GET", "/api/v1/tickets/special/close",
           [](const util::Context&, ResponseWriter& w, Request&) { (void)w.Write("never"); });
  r.Handle("DELETE", "/api/v1/items/{key}",
           [](const util::Context&, ResponseWriter& w, Request& req) {
             w.WriteHeader(202);
             (void)w.Write(req.PathValue("key") + "|" + req.Query().Get("why"));
           });
  r.Handle("POST", "/echo", [](const util::Context& ctx, ResponseWriter& w, Request& req) {
    auto body = ReadBody(ctx, req, 1024);
    if (!body) {
      return WritePlainError(w, util::Is(body.error(), ErrBodyTooLarge) ? 413 : 400,
                             body.error().Message());
    }
    w.SetHeader("Content-Type", "application/octet-stream");
    (void)w.Write(*body);
  });
  // Answers without looking at the body.
  r.Handle("POST", "/ignore",
           [](const util::Context&, ResponseWriter& w, Request&) { (void)w.Write("ignored"); });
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
    auto res = s.Send(c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
  auto res = s.Send("PUT", "/api/v1/tickets/S1/close");
  EXPECT_EQ(res.Header("Allow"), "POST, GET");
  EXPECT_EQ(s.Get("/nope").Header("Content-Type"), "text/plain; charset=utf-8");
  // HEAD is its own method here: 405, and no body follows the head.
  auto head = s.Send("HEAD", "/api/v1/tickets/S1/close");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
}

TEST(Server, ReadBodyCapAnswers413WithoutTakingTheBody) {
  Router router = testRouter();
  LiveServer s(router.AsHandler());
  EXPECT_EQ(s.Send("POST", "/echo", std::string(1024, 'x')).body.size(), 1024u);

  struct Case {
    std::string name, request;
    bool shutWrite;  // also: the body was left unsent, so the connection must close
  };
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; ++i) chunked += "200\r\n" + std::string(512, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  std::vector<Case> cases = {
      // A declared length over the cap is answered at once although no body
      // byte was sent (the socket stays open for writing on our side).
      {"declared", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17000000\r\n\r\n", false},
      // A client waiting for "100 Continue" is refused without being told
      // to send.
      {"expect",
       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2000\r\n\r\n",
       false},
      // A chunked body is cut off once it passes the cap.
      {"chunked", chunked, true},
  };
  for (const auto& c : cases) {
    std::string reply = RawExchange(s.port(), c.request, c.shutWrite);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << c.name << ": " << reply;
    if (!c.shutWrite) {
      EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    }
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << c.name;
    EXPECT_NE(reply.find("http: request body too large\n"), std::string::npos) << c.name;
  }
}

TEST(Server, UnreadBodiesAreDrainedOrTheConnectionCloses) {
  Router router = testRouter();
  LiveServer s(router.AsHandler());
  // A small body the handler ignores is read away and the connection serves
  // the next request.
  std::string two =
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nde";
  std::string reply = RawExchange(s.port(), two);
  EXPECT_NE(reply.find("\r\n\r\nignored"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\nde"), std::string::npos) << reply;
  // A large one is not: the answer says the connection closes, and the
  // request after it is never read as a request.
  std::string large = "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                      std::string(1000000, 'z') +
                      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nde";
  reply = RawExchange(s.port(), large);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(reply.find("\r\n\r\nde"), std::string::npos);
}

TEST(Server, AccessLogSeesStatusAndHandlerFaultsBecome500) {
  util::testing::EventRecorder<std::string> logged;
  Router router = testRouter();
  router.Handle("GET", "/boom", [](const util::Context&, ResponseWriter&, Request&) {
    throw std::runtime_error("x");
  });
  Handler h = WithAccessLog(router.AsHandler(), [&](const Request& r, int status, util::Duration) {
    logged.Push(fmt::format("{} {} {} {}", r.method, r.path, status,
                            r.remoteAddr.rfind("127.0.0.1:", 0) == 0));
  });
  LiveServer s(h);
  s.Send("DELETE", "/api/v1/items/k");
  s.Send("POST", "/echo", "x");
  s.Get("/missing?x=1");
  EXPECT_EQ(s.Get("/boom").status, 500);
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
  router.Handle("GET", "/slow", [&](const util::Context&, ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    (void)w.Write("done");
  });
  auto s = std::make_unique<LiveServer>(router.AsHandler());
  auto answer = std::async(std::launch::async, [&] { return s->Get("/slow"); });
  entered.get_future().wait();
  // The handler is held until the shutdown has closed the listener, so the
  // request is in flight while the server shuts down.
  auto shutdown = std::async(std::launch::async, [&] { return s->server().Shutdown(kWaitLimit); });
  bool stoppedListening = util::testing::Eventually([&] { return refused(s->port()); });
  release.set_value();
  EXPECT_TRUE(stoppedListening) << "new connections are still accepted during shutdown";
  EXPECT_EQ(answer.get().body, "done");
  EXPECT_TRUE(shutdown.get().ok());
  EXPECT_TRUE(s->Stop().ok());
  EXPECT_EQ(s->serveResult(), ErrServerClosed.Message());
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
  router.Handle("GET", "/big", [](const util::Context&, ResponseWriter& w, Request&) {
    (void)w.Write(std::string(4096, 'z'));
  });
  LiveServer s(router.AsHandler());
  ClientOptions opts;
  opts.maxResponseBytes = 1000;
  EXPECT_FALSE(
      Do(util::Context::Background(), ClientRequest{"GET", s.url("/big"), {}, ""}, opts).ok());
  EXPECT_FALSE(Do(util::Context::Background(), ClientRequest{"GET", "https://x/", {}, ""}).ok());
  EXPECT_FALSE(Do(util::Context::Background(), ClientRequest{"GET", "not a url", {}, ""}).ok());
}

// Records what a streaming download hands over; fails on demand.
struct RecordingSink : BodySink {
  int beganWith = 0;
  std::string body;
  size_t pieces = 0;
  size_t largestPiece = 0;
  size_t failAfterBytes = SIZE_MAX;
  util::Status Begin(const ClientResponse& head) override {
    beganWith = head.status;
    return util::Ok();
  }
  util::Status Write(std::string_view piece) override {
    ++pieces;
    largestPiece = std::max(largestPiece, piece.size());
    body.append(piece);
    if (body.size() >= failAfterBytes) return util::Error::New("disk full");
    return util::Ok();
  }
};

TEST(Client, SinkTakesTheBodyInBoundedPieces) {
  // 3 MiB plus change, sent with a length and chunked, is handed over in
  // pieces no larger than the client's buffer; the response keeps no body.
  std::string big(3 * (1u << 20) + 77, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  Router router;
  router.Handle("GET", "/length", [&](const util::Context&, ResponseWriter& w, Request&) {
    w.SetHeader("Content-Length", std::to_string(big.size()));
    (void)w.Write(big);
  });
  router.Handle("GET", "/chunked", [&](const util::Context&, ResponseWriter& w, Request&) {
    for (size_t off = 0; off < big.size(); off += 100000) {
      (void)w.Write(std::string_view(big).substr(off, 100000));
      (void)w.Flush();
    }
  });
  router.Handle("GET", "/missing", [](const util::Context&, ResponseWriter& w, Request&) {
    WritePlainError(w, 404, "no such file");
  });
  LiveServer s(router.AsHandler());
  for (const char* path : {"/length", "/chunked"}) {
    SCOPED_TRACE(path);
    RecordingSink sink;
    ClientOptions opts;
    opts.sink = &sink;
    auto r = Do(util::Context::Background(), ClientRequest{"GET", s.url(path), {}, ""}, opts);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(sink.beganWith, 200);
    EXPECT_TRUE(r->body.empty());
    EXPECT_TRUE(sink.body == big);
    EXPECT_LE(sink.largestPiece, 64u << 10);
  }
  {
    // The sink sees the status first and gets the error answer's body.
    RecordingSink sink;
    ClientOptions opts;
    opts.sink = &sink;
    auto r = Do(util::Context::Background(), ClientRequest{"GET", s.url("/missing"), {}, ""}, opts);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(sink.beganWith, 404);
    EXPECT_EQ(r->status, 404);
  }
  {
    // A sink error ends the download and comes back in the chain.
    RecordingSink sink;
    sink.failAfterBytes = 1;
    ClientOptions opts;
    opts.sink = &sink;
    auto r = Do(util::Context::Background(), ClientRequest{"GET", s.url("/length"), {}, ""}, opts);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("disk full"), std::string::npos) << r.error().Message();
    EXPECT_EQ(sink.pieces, 1u);
  }
  {
    // The size cap holds for a sink too.
    RecordingSink sink;
    ClientOptions opts;
    opts.sink = &sink;
    opts.maxResponseBytes = 1u << 20;
    auto r = Do(util::Context::Background(), ClientRequest{"GET", s.url("/chunked"), {}, ""}, opts);
    EXPECT_FALSE(r.ok());
    EXPECT_LE(sink.body.size(), 1u << 20);
  }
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
