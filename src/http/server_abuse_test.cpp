// The server under connections that never finish a request: they must not
// keep an honest client from being served, and what they hold is bounded.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "http/router.h"
#include "http/server.h"
#include "http/testing/live_server.h"
#include "util/testing/event_recorder.h"
#include "util/testing/eventually.h"
#include "util/testing/process_stats.h"

namespace lodestash::http {
namespace {

using namespace std::chrono_literals;
using testing::LiveServer;
using testing::RawConn;
using util::testing::Eventually;

Router okRouter() {
  Router r;
  r.Handle("GET", "/x",
           [](const util::Context&, ResponseWriter& w, Request&) { (void)w.Write("x"); });
  return r;
}

// Whether the server has closed the connection (its end reads as EOF or
// reset), without waiting.
bool closedByServer(const RawConn& c) {
  pollfd p{c.fd(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char b;
  return ::recv(c.fd(), &b, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// How many of `conns` the server has closed.
size_t closedCount(const std::vector<std::unique_ptr<RawConn>>& conns) {
  size_t closed = 0;
  for (const auto& c : conns) closed += closedByServer(*c);
  return closed;
}

// Waits until the server has closed at least `n` of `conns`; returns how
// many it has closed.
size_t waitClosed(const std::vector<std::unique_ptr<RawConn>>& conns, size_t n) {
  size_t closed = 0;
  Eventually([&] {
    closed = closedCount(conns);
    return closed >= n;
  });
  return closed;
}

// Opens `n` connections that each send the first byte of a request and stop.
std::vector<std::unique_ptr<RawConn>> stall(int port, size_t n) {
  std::vector<std::unique_ptr<RawConn>> out;
  for (size_t i = 0; i < n; ++i) {
    auto c = std::make_unique<RawConn>(port);
    EXPECT_EQ(c->connectError(), 0) << i;
    c->Send("G");
    out.push_back(std::move(c));
  }
  return out;
}

// An honest client's requests; returns the slowest one's latency.
std::chrono::milliseconds serveHonest(LiveServer& s, int requests) {
  std::chrono::nanoseconds worst{0};
  for (int i = 0; i < requests; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto res = s.Get("/x");
    worst = std::max(worst, std::chrono::steady_clock::now() - start);
    EXPECT_EQ(res.status, 200) << i;
    EXPECT_EQ(res.body, "x") << i;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(worst);
}

TEST(ServerAbuse, HonestClientsAreServedWhileThousandsOfConnectionsStall) {
  // Each stalled connection costs two descriptors here (ours and the
  // server's): ask for room for 2,000 of them.
  size_t limit = util::testing::RaiseOpenFileLimit(8192);
  size_t stalled = std::min<size_t>(2000, limit > 256 ? (limit - 256) / 2 : 0);
  if (stalled < 2000) {
    std::cout << "descriptor limit " << limit << ": stalling " << stalled << " connections\n";
  }
  ServerOptions opts;
  opts.maxConnections = 16;
  opts.headerTimeout = 10min;  // they stay for the whole test
  Router router = okRouter();
  LiveServer s(router.AsHandler(), opts);
  serveHonest(s, 1);  // the server's own threads are up
  size_t rssBefore = util::testing::ResidentBytes();
  size_t threadsBefore = util::testing::ThreadCount();

  auto conns = stall(s.port(), stalled);
  auto worst = serveHonest(s, 20);

  size_t rssGrowth =
      util::testing::ResidentBytes() - std::min(rssBefore, util::testing::ResidentBytes());
  size_t threads = util::testing::ThreadCount();
  std::cout << stalled << " stalled connections: resident +" << (rssGrowth >> 10)
            << " KiB, threads " << threadsBefore << " -> " << threads << ", slowest honest request "
            << worst.count() << " ms\n";
  // Waiting connections take no thread, and a few KiB at most.
  EXPECT_LE(threads, threadsBefore + 2);
  EXPECT_LT(rssGrowth, stalled * 8192 + (16u << 20));
  // ... and they were all still open: nothing was dropped to serve us.
  EXPECT_EQ(closedCount(conns), 0u);
}

TEST(ServerAbuse, AtTheConnectionCapTheLongestWaitingConnectionMakesRoom) {
  ServerOptions opts;
  opts.maxConnections = 4;
  opts.maxOpenConnections = 64;
  opts.headerTimeout = 10min;
  Router router = okRouter();
  LiveServer s(router.AsHandler(), opts);
  auto conns = stall(s.port(), 200);
  serveHonest(s, 10);
  // The server holds at most its cap: the oldest waiters were closed, the
  // newest are still open.
  ASSERT_GE(waitClosed(conns, 200 - 64), 200u - 64);
  EXPECT_TRUE(closedByServer(*conns.front()));
  EXPECT_FALSE(closedByServer(*conns.back()));
}

TEST(ServerAbuse, HeadAndIdleDeadlinesCloseWaitingConnections) {
  ServerOptions opts;
  opts.headerTimeout = 300ms;
  opts.idleTimeout = 300ms;
  Router router = okRouter();
  LiveServer s(router.AsHandler(), opts);
  struct Case {
    std::string name;
    std::function<void(RawConn&)> act;
  };
  const Case cases[] = {
      {"first byte, then nothing", [](RawConn& c) { c.Send("G"); }},
      {"kept alive after a request",
       [](RawConn& c) {
         c.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
         std::string got;
         EXPECT_TRUE(c.ReadUntil("\r\n\r\nx", got)) << got;
       }},
      // Bytes keep coming, but the head never ends: its deadline still
      // passes (each byte does not buy more time).
      {"head trickled a byte at a time",
       [](RawConn& c) {
         std::string head = "GET /x HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a');
         for (char ch : head) {
           if (!c.Send(std::string(1, ch))) return;  // closed on us: done
           std::this_thread::sleep_for(20ms);
         }
         ADD_FAILURE() << "a 20 s head was still being read";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port());
    c.act(conn);
    conn.ReadUntilClosed();
    EXPECT_TRUE(closedByServer(conn));
  }
  EXPECT_EQ(s.Get("/x").body, "x");
}

TEST(ServerAbuse, PartialHeadsTogetherStayWithinTheirBudget) {
  ServerOptions opts;
  opts.maxHeaderBytes = 128u << 10;
  opts.maxPendingHeadBytes = 256u << 10;
  opts.headerTimeout = 10min;
  Router router = okRouter();
  LiveServer s(router.AsHandler(), opts);
  std::vector<std::unique_ptr<RawConn>> conns;
  const std::string part = "GET /x HTTP/1.1\r\nX-Big: " + std::string(100u << 10, 'a');
  for (int i = 0; i < 10; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.port()));
    conns.back()->Send(part);
  }
  // At most two of them fit the budget at a time.
  ASSERT_GE(waitClosed(conns, 8), 8u);
  serveHonest(s, 5);
}

// A client that sends its bodies a byte at a time holds a handler thread for
// each request it has started. One address gets its share of them and a
// line behind it, never every thread: another client is served meanwhile,
// and the line moves on as the slow requests end.
TEST(ServerAbuse, ASlowClientHoldsOnlyItsShareOfHandlerThreads) {
  ServerOptions opts;
  opts.maxConnections = 4;
  opts.maxRequestsPerAddress = 2;
  opts.maxQueuedPerAddress = 4;
  opts.readTimeout = 10min;
  opts.headerTimeout = 10min;
  std::atomic<int> running{0}, most{0};
  util::testing::EventRecorder<std::string> started;
  Router router = okRouter();
  router.Handle("POST", "/slow", [&](const util::Context& ctx, ResponseWriter& w, Request& r) {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    started.Push(r.remoteAddr);
    auto body = ReadAll(ctx, *r.body, 1024);
    --running;
    (void)w.Write(body.ok() ? *body : "failed");
  });
  LiveServer s(router.AsHandler(), opts);

  // Eight requests from 127.0.0.2, each stopping after 2 of its 10 bytes.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawConn>(s.port(), "127.0.0.2"));
    ASSERT_EQ(slow.back()->connectError(), 0);
    slow.back()->Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  }
  // Two run, four wait in line, and the two past the line are closed.
  ASSERT_EQ(waitClosed(slow, 2), 2u);
  ASSERT_TRUE(started.WaitFor([](const auto& v) { return v.size() == 2; }));
  // Without the per-address share all four handler threads would be held.
  serveHonest(s, 5);
  EXPECT_EQ(started.Size(), 2u);

  // The slow bodies end: every request still open is answered in turn.
  for (auto& c : slow) {
    if (!closedByServer(*c)) c->Send("cdefghij");
  }
  int answered = 0;
  for (auto& c : slow) {
    std::string got;
    if (c->ReadUntil("abcdefghij", got)) ++answered;
  }
  EXPECT_EQ(answered, 6);
  EXPECT_EQ(most.load(), 2);
}

TEST(ServerAbuse, PipelinedRequestsAreAnsweredWithoutPilingUp) {
  ServerOptions opts;
  opts.maxHeaderBytes = 4096;  // far less than what is pipelined at once
  Router router = okRouter();
  LiveServer s(router.AsHandler(), opts);
  RawConn c(s.port());
  std::string batch;
  const int kRequests = 5000;
  for (int i = 0; i < kRequests; ++i) batch += "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  auto writer = std::async(std::launch::async, [&] { return c.Send(batch); });
  std::string got;
  int answers = 0;
  while (answers < kRequests) {
    ASSERT_TRUE(c.ReadUntil("\r\n\r\nx", got)) << answers;
    for (size_t at = 0; (at = got.find("\r\n\r\nx", at)) != std::string::npos; at += 5) ++answers;
    got = got.substr(got.rfind("\r\n\r\nx") + 5);
  }
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(answers, kRequests);
  EXPECT_EQ(s.Get("/x").body, "x");
}

}  // namespace
}  // namespace lodestash::http
