// Streaming through a real server on loopback: answers of every framing,
// request bodies read while they arrive, HEAD, and what a handler sees when
// its client misbehaves or leaves.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <random>

#include "http/router.h"
#include "http/server.h"
#include "http/testing/live_server.h"
#include "util/testing/event_recorder.h"

namespace lodestash::http {
namespace {

using namespace std::chrono_literals;
using testing::LiveServer;
using testing::RawConn;
using testing::RawExchange;
using util::testing::EventRecorder;

// The i / 251 term shifts the 26-letter cycle by one step every 251 bytes, so a piece that is
// lost, repeated or swapped is likely to show up in a comparison. Index 250 gives 'i' (1750 % 26 =
// 8) and index 251 gives 'q' (1758 % 26 = 16), where the plain cycle would give 'p'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Blocks until ctx ends; true when it did within the wait limit.
bool waitForEnd(const util::Context& ctx) {
  // The mutex and condition variable are local and nobody notifies them. They exist only because
  // Wait needs them.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  auto [limit, cancel] = util::WithTimeout(ctx, util::testing::kWaitLimit);
  // The predicate is never true, so the wait can end only through limit, either because ctx ended
  // or because the time ran out.
  limit.Wait(cv, lk, [] { return false; });
  // Asks ctx and not limit, since limit is also done after a plain timeout.
  return ctx.Done();
}

TEST(ServerStream, AnswersGoOutWithTheFramingTheirSizeAllows) {
  struct Case {
    std::string name, method;
    size_t size, piece;
    bool declare, flushFirst;
    std::string wantLength;  // Content-Length header, "" for none
    bool wantChunked;
    bool wantBody;
  };
  // The large cases take 16 writes: 15 of 65537 bytes and a last one of 65521. The empty case
  // never enters the write loop, so its handler returns without a single Write and the length must
  // still be announced as 0.
  std::vector<Case> cases = {
      {"small", "GET", 100, 100, false, false, "100", false, true},
      {"large", "GET", 1u << 20, 65537, false, false, "", true, true},
      {"large declared", "GET", 1u << 20, 65537, true, false, "1048576", false, true},
      {"flushed early", "GET", 10, 5, false, true, "", true, true},
      {"empty", "GET", 0, 1, false, false, "0", false, true},
      {"head small", "HEAD", 100, 100, false, false, "100", false, false},
      // The whole answer is counted, so HEAD announces the length GET sends.
      {"head large", "HEAD", 1u << 20, 65537, false, false, "1048576", false, false},
  };
  // With this option HEAD requests reach the GET handler below, which writes the same body for
  // both methods. Leaving the body out is then up to the server.
  Router router(RouterOptions{.headUsesGet = true});
  router.Handle("GET", "/{name}", [&](const util::Context&, ResponseWriter& w, Request& r) {
    // The handler finds its case by the decoded path segment, so names must be unique and each
    // request must use a name from the table; otherwise c stays null or points to the wrong case.
    const Case* c = nullptr;
    for (const auto& k : cases) {
      if (k.name == r.PathValue("name")) c = &k;
    }
    std::string body = pattern(c->size);
    if (c->declare) w.SetHeader("Content-Length", std::to_string(body.size()));
    w.SetHeader("Content-Type", "application/octet-stream");
    if (c->flushFirst) {
      // Flushing before the first body byte sends the head while the size is still unknown, so
      // even 10 bytes go out chunked. A failing ASSERT here leaves only the handler, not the test
      // body.
      ASSERT_TRUE(w.Flush().ok());
    }
    for (size_t at = 0; at < body.size(); at += c->piece) {
      ASSERT_TRUE(w.Write(std::string_view(body).substr(at, c->piece)).ok());
    }
  });
  LiveServer s(router.AsHandler());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some names contain spaces, so they are escaped for the request line and compared after the
    // router has decoded them.
    auto res = s.Send(c.method, "/" + PathEscape(c.name));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Content-Length"), c.wantLength);
    EXPECT_EQ(res.Header("Transfer-Encoding"), c.wantChunked ? "chunked" : "");
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not a megabyte
    // of text.
    EXPECT_TRUE(res.body == (c.wantBody ? pattern(c.size) : "")) << res.body.size();
  }
}

TEST(ServerStream, WritesThatBreakTheFramingFail) {
  EventRecorder<std::string> results;
  Router router;
  router.Handle("GET", "/nobody", [&](const util::Context&, ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    // A 204 answer carries no body, so even a single byte has to be refused.
    auto st = w.Write("x");
    results.Push(st.ok() ? "ok" : st.error().Message());
  });
  router.Handle("GET", "/over", [&](const util::Context&, ResponseWriter& w, Request&) {
    w.SetHeader("Content-Length", "3");
    (void)w.Write("ab");
    // Two of the three declared bytes are used up, and these two would make four.
    auto st = w.Write("cd");
    results.Push(st.ok() ? "ok" : st.error().Message());
  });
  router.Handle("GET", "/short", [&](const util::Context&, ResponseWriter& w, Request&) {
    w.SetHeader("Content-Length", "100000");
    (void)w.Write(std::string(70000, 'x'));  // more than is held back: goes out now
  });
  LiveServer s(router.AsHandler());

  auto nobody = s.Get("/nobody");
  EXPECT_EQ(nobody.status, 204);
  EXPECT_EQ(nobody.Header("Content-Length"), "");
  // The declared length is kept, so the answer is cut short and the
  // connection closed rather than sending a byte the head did not announce.
  EXPECT_FALSE(Do(util::Context::Background(), ClientRequest{"GET", s.url("/over"), {}, ""}).ok());
  // The client can see its failure before the handler has pushed its result, so wait for both
  // entries before comparing.
  ASSERT_TRUE(results.WaitFor([](const auto& v) { return v.size() == 2; }));
  EXPECT_EQ(results.All(),
            (std::vector<std::string>{ErrBodyNotAllowed.Message(), ErrContentLength.Message()}));
  // A body shorter than declared ends the connection: the client sees a
  // truncated answer, never a complete one.
  ClientRequest req{"GET", s.url("/short"), {}, ""};
  EXPECT_FALSE(Do(util::Context::Background(), req).ok());

  // HTTP/1.0 has no chunked coding: a streamed answer ends with the
  // connection.
  Router old;
  old.Handle("GET", "/big", [](const util::Context&, ResponseWriter& w, Request&) {
    (void)w.Write(pattern(200000));
  });
  LiveServer s10(old.AsHandler());
  // The reply is taken raw because the framing itself is under test.
  std::string reply = RawExchange(s10.port(), "GET /big HTTP/1.0\r\n\r\n");
  auto split = reply.find("\r\n\r\n");
  // Must stop the test here: with npos, split + 4 would wrap round to 3 and the body comparison
  // would start inside the head.
  ASSERT_NE(split, std::string::npos);
  std::string head = reply.substr(0, split);
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  // The body follows the head byte for byte, with no chunk sizes in between.
  EXPECT_TRUE(reply.substr(split + 4) == pattern(200000));
}

TEST(ServerStream, BodiesReachTheHandlerWhileTheyArrive) {
  // The handler reads the first half and reports it; only then does the
  // client send the second half. A server that buffered the body first
  // would never call the handler.
  std::promise<std::string> firstHalf;
  EventRecorder<std::string> done;
  Router router;
  router.Handle("POST", "/up", [&](const util::Context& ctx, ResponseWriter& w, Request& r) {
    std::string got;
    uint8_t buf[4096];
    bool reported = false;
    for (;;) {
      // The end of the body arrives as an error value too, so the loop has one exit and tells a
      // clean end from a failure by the error's identity.
      auto n = r.body->Read(ctx, buf);
      if (!n) {
        done.Push(util::Is(n.error(), ErrEndOfBody) ? "end" : n.error().Message());
        break;
      }
      got.append(reinterpret_cast<char*>(buf), *n);
      // The flag keeps set_value to one call per request, as a second call on the same promise
      // would throw. The client holds back the rest until this report, so got is exactly 5000
      // bytes here, collected over at least two reads of the 4096-byte buffer.
      if (!reported && got.size() >= 5000) {
        reported = true;
        firstHalf.set_value(got);
      }
    }
    (void)w.Write(std::to_string(got.size()) + (got == pattern(10000) ? " same" : " different"));
  });
  LiveServer s(router.AsHandler());
  std::string body = pattern(10000);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "length");
    // A promise can be used once, so each round needs a new one, in place before the request that
    // makes the handler fulfil it.
    firstHalf = {};
    RawConn c(s.port());
    auto encode = [&](std::string_view part) {
      // The chunk size is written in hex: 5000 bytes become "1388", a line break, the data and
      // another line break.
      return chunked ? fmt::format("{:x}\r\n{}\r\n", part.size(), part) : std::string(part);
    };
    c.Send(chunked ? "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   : "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n");
    c.Send(encode(std::string_view(body).substr(0, 5000)));
    auto first = firstHalf.get_future();
    ASSERT_EQ(first.wait_for(util::testing::kWaitLimit), std::future_status::ready);
    EXPECT_EQ(first.get(), body.substr(0, 5000));
    // The zero-size chunk ends a chunked body. With a declared length the byte count alone ends
    // it.
    c.Send(encode(std::string_view(body).substr(5000)) + (chunked ? "0\r\n\r\n" : ""));
    // The request does not ask for the connection to close. Ending our sending side shows that no
    // further request follows, so that the read below can reach its end.
    c.ShutdownWrite();
    std::string reply = c.ReadUntilClosed();
    EXPECT_NE(reply.find("\r\n\r\n10000 same"), std::string::npos) << reply;
  }
  // The handler pushes before it writes its answer, so both entries are present once both replies
  // have been read.
  EXPECT_EQ(done.All(), (std::vector<std::string>{"end", "end"}));
}

TEST(ServerStream, HandlerContextEndsWhenTheClientLeavesOrTheGraceRunsOut) {
  EventRecorder<std::string> ended;
  std::promise<void> entered;
  Router router;
  router.Handle("POST", "/wait", [&](const util::Context& ctx, ResponseWriter&, Request& r) {
    // The body is read before entered is signalled, so the client leaves while the handler waits
    // on its context and not in the middle of a body read.
    auto body = ReadBody(ctx, r, 100);
    entered.set_value();
    ended.Push(waitForEnd(ctx) ? "ended" : "still running");
    (void)body;
  });
  std::string request = "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
  struct Case {
    std::string name;
    std::function<void(RawConn&, LiveServer&)> leave;
  };
  std::vector<Case> cases = {
      {"reset", [](RawConn& c, LiveServer&) { c.Reset(); }},
      {"close", [](RawConn& c, LiveServer&) { c.Close(); }},
      {"half close after the body", [](RawConn& c, LiveServer&) { c.ShutdownWrite(); }},
      {"shutdown grace",
       [](RawConn&, LiveServer& s) {
         // The handler is still waiting on its context, so a stop with 100 ms of grace has to run
         // into its deadline. The check after leave then shows that the context was ended as well.
         EXPECT_TRUE(util::Is(s.Stop(100ms).error(), util::ErrDeadlineExceeded));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entered = {};
    // Each case gets its own server, as the last one stops the server it is given.
    LiveServer s(router.AsHandler());
    RawConn conn(s.port());
    conn.Send(request);
    ASSERT_EQ(entered.get_future().wait_for(util::testing::kWaitLimit), std::future_status::ready);
    // Counted before the client leaves. Counted afterwards, it could already include the new
    // entry, and the wait below would never see it grow.
    size_t before = ended.Size();
    c.leave(conn, s);
    ASSERT_TRUE(ended.WaitFor([&](const auto& v) { return v.size() > before; }));
    EXPECT_EQ(ended.All().back(), "ended");
  }
}

TEST(ServerStream, AStreamingAnswerStopsWhenItsClientGoesAway) {
  std::promise<std::pair<std::string, bool>> outcome;
  Router router;
  router.Handle("GET", "/forever", [&](const util::Context& ctx, ResponseWriter& w, Request&) {
    std::string piece(65536, 'x');
    for (;;) {
      auto st = w.Write(piece);
      // The context is sampled right after the failed write, so the test requires it to have ended
      // by the time Write reports the error.
      if (!st) return outcome.set_value({st.error().Message(), ctx.Done()});
    }
  });
  LiveServer s(router.AsHandler());
  RawConn c(s.port());
  c.Send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  // Wait until part of the body has arrived, so that the reset hits an answer already under way.
  ASSERT_TRUE(c.ReadUntil("xxxx", got));
  c.Reset();
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(util::testing::kWaitLimit), std::future_status::ready);
  auto [err, ctxDone] = f.get();
  // Only the prefix is compared, since the rest depends on how the write failed.
  EXPECT_EQ(err.rfind("http: write: ", 0), 0u) << err;
  EXPECT_TRUE(ctxDone);
}

TEST(ServerStream, MalformedAndSlowRequestsGetClearAnswers) {
  EventRecorder<std::string> bodyErrors;
  Router router;
  router.Handle("POST", "/read", [&](const util::Context& ctx, ResponseWriter& w, Request& r) {
    auto body = ReadBody(ctx, r, 1 << 20);
    if (body) return (void)w.Write(*body);
    // Recorded before the 400 is written, so the entry exists once the client has the whole reply.
    bodyErrors.Push(body.error().Message());
    WritePlainError(w, 400, body.error().Message());
  });
  router.Handle("GET", "/x",
                [](const util::Context&, ResponseWriter& w, Request&) { (void)w.Write("x"); });
  ServerOptions opts;
  // The header too large case exceeds this with a single 4096-byte field.
  opts.maxHeaderBytes = 2048;
  // The two limits cover different stalls: this one the head that never finishes, the next one the
  // body that stops after 3 of 10 bytes.
  opts.headerTimeout = 300ms;
  opts.readTimeout = 300ms;
  LiveServer s(router.AsHandler(), opts);
  struct Case {
    std::string name, request;
    std::string wantStart;  // "" for a connection closed without an answer
    std::string wantBodyError;
  };
  std::vector<Case> cases = {
      {"garbage", "garbage\r\n\r\n", "HTTP/1.1 400", ""},
      {"header too large",
       "GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431", ""},
      {"absolute target", "GET http://h/x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", ""},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", ""},
      {"bad length", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400",
       ""},
      {"length and chunked",
       "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400", ""},
      {"bad chunk",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
       "HTTP/1.1 400", "http: malformed request body"},
      {"truncated body", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.1 400", "http: read body: unexpected EOF"},
      // Nothing more is sent and our side stays open: the deadlines end it.
      {"stalled body", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.1 400", "http: body read timed out"},
      {"stalled head", "GET /x HTTP/1.1\r\nHost:", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = bodyErrors.Size();
    // The case name decides behaviour here. The truncated and stalled body cases send identical
    // bytes and differ only in whether our sending side is closed, which turns an unexpected EOF
    // into a timeout. Renaming a stalled case would change what it tests.
    bool stall = c.name.starts_with("stalled");
    std::string reply = RawExchange(s.port(), c.request, !stall);
    EXPECT_EQ(reply.substr(0, c.wantStart.size()), c.wantStart) << reply;
    // An empty prefix matches any reply, so a connection closed without an answer needs its own
    // check.
    if (c.wantStart.empty()) {
      EXPECT_EQ(reply, "");
    }
    if (!c.wantBodyError.empty()) {
      ASSERT_EQ(bodyErrors.Size(), before + 1);
      EXPECT_EQ(bodyErrors.All().back().substr(0, c.wantBodyError.size()), c.wantBodyError);
    }
  }
  // The server is still fine.
  EXPECT_EQ(s.Get("/x").body, "x");
}

TEST(ServerStream, ShutdownFromAHandlerWaitsForTheOthersOnly) {
  std::promise<void> slowEntered, release;
  // The handler waits on a shared future, which it can do through a const-like view without
  // consuming the result.
  std::shared_future<void> released = release.get_future().share();
  EventRecorder<std::string> events;
  // The handlers are registered before the server exists, so they reach it through this pointer.
  // It is set before the first request goes out.
  Server* server = nullptr;
  Router router;
  router.Handle("GET", "/slow", [&](const util::Context&, ResponseWriter& w, Request&) {
    slowEntered.set_value();
    released.wait();
    (void)w.Write("slow");
  });
  router.Handle("GET", "/quit", [&](const util::Context&, ResponseWriter& w, Request&) {
    // Called from inside a request the server is itself serving. If that request counted as one to
    // wait for, the call could only end by running out of time, and the event would hold an error
    // message.
    auto st = server->Shutdown(util::testing::kWaitLimit);
    events.Push(st.ok() ? "shut down" : st.error().Message());
    (void)w.Write("bye");
  });
  LiveServer s(router.AsHandler());
  server = &s.server();
  auto slow = std::async(std::launch::async, [&] { return s.Get("/slow"); });
  // Ensures the slow request is in flight before the quit request is sent.
  slowEntered.get_future().wait();
  auto quit = std::async(std::launch::async, [&] { return s.Get("/quit"); });
  // The quit handler waits for the slow request, not for itself.
  release.set_value();
  EXPECT_EQ(slow.get().body, "slow");
  ASSERT_TRUE(events.WaitFor([](const auto& v) { return !v.empty(); }));
  EXPECT_EQ(events.All(), std::vector<std::string>{"shut down"});
  // The quit handler writes its answer after Shutdown has returned, and that answer must still
  // reach the client.
  EXPECT_EQ(quit.get().body, "bye");
}

}  // namespace
}  // namespace lodestash::http
