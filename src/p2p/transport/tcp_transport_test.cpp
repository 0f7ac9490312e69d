/*
 * Exercises the listener and connection classes over real loopback sockets, with the kernel
 * picking free ports. Most tests pair a dialled connection with an accepted one, then check the
 * bytes that cross or the exact error that ends a wait. Helper threads capture locals by
 * reference, so each is joined before its test's locals go away.
 */
#include "p2p/transport/tcp_transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/testing/deadline.h"
#include "util/testing/thread_state.h"

namespace lodestash::p2p {
namespace {

using util::Context;
using namespace std::chrono_literals;
using util::testing::TestDeadline;
using util::testing::WakeWhenBlockedInPoll;

// For text known to parse only: the result is dereferenced without a check.
Multiaddr Addr(std::string_view text) { return *Multiaddr::Parse(text); }

// Port 0 gives each test its own free port, which it reads back through Addr().
std::unique_ptr<TcpListener> Loopback() {
  auto l = TcpListener::Listen(Addr("/ip4/127.0.0.1/tcp/0"));
  EXPECT_TRUE(l.ok()) << l.error().Message();
  return std::move(*l);
}

TEST(TcpTransport, DialAcceptAndExchangeBytes) {
  auto listener = Loopback();
  ASSERT_NE(listener->Addr().TcpPort().value_or(0), 0);
  ASSERT_EQ(listener->Addr().Host(), "127.0.0.1");

  // A payload far larger than the socket buffers, echoed back.
  Bytes payload(8 << 20);
  // The pattern repeats only every 256 bytes, as 7 is odd, so lost or shifted data shows up. Byte
  // 37 is 259 mod 256 = 3.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  std::thread server([&] {
    auto c = listener->Accept(Context::Background());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    Bytes buf(64 << 10);
    for (;;) {
      auto n = (*c)->Read(Context::Background(), buf);
      if (!n.ok()) {
        ASSERT_TRUE(util::Is(n.error(), ErrEndOfStream)) << n.error().Message();
        break;
      }
      // Echoes just the `n` bytes that arrived, since a Read may fill only part of the buffer.
      ASSERT_TRUE((*c)->Write(Context::Background(), ByteView(buf).first(*n)).ok());
    }
  });
  auto c = Dial(Context::Background(), listener->Addr());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr(), listener->Addr().ToString());
  EXPECT_TRUE((*c)->LocalAddr().starts_with("/ip4/127.0.0.1/tcp/"));

  // Writing needs its own thread. The server stops reading while its echo is blocked, so sending
  // all 8 MiB before reading any back could leave both sides stuck with full buffers.
  std::thread writer([&] { ASSERT_TRUE((*c)->Write(Context::Background(), payload).ok()); });
  Bytes got(payload.size());
  ASSERT_TRUE(ReadExactly(Context::Background(), **c, got).ok());
  writer.join();
  EXPECT_EQ(got, payload);
  (*c)->Close();
  // The server loop ends only on the end of the stream, so the connection must be closed before
  // this join.
  server.join();
}

TEST(TcpTransport, ConcurrentWritersNeverInterleave) {
  auto listener = Loopback();
  constexpr int kWriters = 4, kMessages = 500, kSize = 1000;
  std::thread server([&] {
    auto c = listener->Accept(Context::Background());
    ASSERT_TRUE(c.ok());
    std::vector<std::thread> ws;
    for (int w = 0; w < kWriters; ++w) {
      ws.emplace_back([&, w] {
        // Each writer has its own letter: writer 2 sends 1000 times 'c' per message.
        Bytes msg(kSize, static_cast<uint8_t>('a' + w));
        for (int i = 0; i < kMessages; ++i)
          ASSERT_TRUE((*c)->Write(Context::Background(), msg).ok());
      });
    }
    // All writers must finish before the close, or their remaining writes would fail.
    for (auto& t : ws) t.join();
    (*c)->Close();
  });
  auto c = Dial(Context::Background(), listener->Addr());
  ASSERT_TRUE(c.ok());
  Bytes msg(kSize);
  for (int i = 0; i < kWriters * kMessages; ++i) {
    ASSERT_TRUE(ReadExactly(Context::Background(), **c, msg).ok());
    // Messages are of equal size, so each 1000-byte block read must be a single letter; a message
    // split by another writer would mix two.
    ASSERT_EQ(std::count(msg.begin(), msg.end(), msg[0]), kSize) << "message " << i;
  }
  Bytes one(1);
  auto eof = (*c)->Read(Context::Background(), one);
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(util::Is(eof.error(), ErrEndOfStream)) << eof.error().Message();
  server.join();
}

TEST(TcpTransport, WaitsEndOnContextAndClose) {
  auto listener = Loopback();
  // Accept honours the deadline.
  auto timedOut = listener->Accept(TestDeadline(50ms));
  // Nobody has dialled yet, so only the 50 ms deadline can end that Accept.
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(util::Is(timedOut.error(), util::ErrDeadlineExceeded));

  // Dial succeeds before Accept is called because the kernel completes the handshake for queued
  // connections, so one thread can do both.
  auto c = Dial(Context::Background(), listener->Addr());
  ASSERT_TRUE(c.ok());
  auto s = listener->Accept(Context::Background());
  ASSERT_TRUE(s.ok());

  // A blocked read ends on cancel, and on Close from another thread; so does
  // a blocked Accept on the listener's Close.
  auto [rctx, rcancel] = util::WithCancel(Context::Background());
  Bytes buf(16);
  auto r = WakeWhenBlockedInPoll([&, rctx = rctx] { return (*c)->Read(rctx, buf); },
                                 [&rcancel = rcancel] { rcancel(); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(util::Is(r.error(), util::ErrCanceled)) << r.error().Message();

  // Uses the same connection again: a cancelled Read must not have closed it.
  r = WakeWhenBlockedInPoll([&] { return (*c)->Read(Context::Background(), buf); },
                            [&] { (*c)->Close(); });
  ASSERT_FALSE(r.ok());
  // Not ErrEndOfStream, although recv() returns 0 in both cases; the closed flag tells them apart.
  EXPECT_TRUE(util::Is(r.error(), ErrConnClosed)) << r.error().Message();

  auto a = WakeWhenBlockedInPoll([&] { return listener->Accept(Context::Background()); },
                                 [&] { listener->Close(); });
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(util::Is(a.error(), ErrListenerClosed)) << a.error().Message();
  EXPECT_FALSE((*c)->Write(Context::Background(), buf).ok());
}

TEST(TcpTransport, ClosedListenerRefusesNewConnections) {
  auto listener = Loopback();
  Multiaddr addr = listener->Addr();
  listener->Close();  // the listener object stays alive, as in a closed host
  auto ctx = TestDeadline();
  auto c = Dial(ctx, addr);
  if (c.ok()) {
    // Even if the kernel completed the connect, nobody may ever accept it:
    // the far end must close rather than leave the reader waiting.
    Bytes buf(1);
    auto r = (*c)->Read(ctx, buf);
    ASSERT_FALSE(r.ok());
    // Any other error will do, be it a reset or an end of stream. A deadline error would mean the
    // dialer was left hanging.
    EXPECT_FALSE(util::Is(r.error(), util::ErrDeadlineExceeded)) << r.error().Message();
  }
}

TEST(TcpTransport, DialErrors) {
  // A port nobody listens on: take one from a listener, then close it.
  Multiaddr dead;
  {
    // The listener is destroyed at the end of this block, which frees the port while `dead` keeps
    // its address.
    auto l = Loopback();
    dead = l->Addr();
  }
  EXPECT_FALSE(Dial(Context::Background(), dead).ok());
  // Each has a shape Dial refuses before opening a socket: UDP in place of TCP, no port component,
  // or a third component that is not /p2p.
  for (const char* text : {"/ip4/127.0.0.1/udp/1", "/dnsaddr/example.com", "/ip4/127.0.0.1",
                           "/ip4/127.0.0.1/tcp/1/ws"}) {
    EXPECT_FALSE(Dial(Context::Background(), Addr(text)).ok()) << text;
  }
  // Dial accepts a name like this, but a listener takes IP addresses only.
  EXPECT_FALSE(TcpListener::Listen(Addr("/dns4/localhost/tcp/0")).ok());
}

TEST(TcpTransport, DialsNamesAndPeerQualifiedAddresses) {
  auto listener = Loopback();
  auto port = std::to_string(*listener->Addr().TcpPort());
  for (std::string text : {"/dns4/localhost/tcp/" + port,
                           "/ip4/127.0.0.1/tcp/" + port +
                               "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"}) {
    auto c = Dial(Context::Background(), Addr(text));
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().Message();
    // Takes this round's connection off the queue and drops it at once.
    ASSERT_TRUE(listener->Accept(Context::Background()).ok());
  }
}

// WaitReadable says whether a Read would wait, without reading: false after
// the limit on a quiet connection, true once data or the peer's end is there.
TEST(TcpTransport, WaitReadableReportsInputWithoutReading) {
  auto listener = Loopback();
  auto c = Dial(TestDeadline(), listener->Addr());
  ASSERT_TRUE(c.ok());
  auto s = listener->Accept(TestDeadline());
  ASSERT_TRUE(s.ok());
  auto quiet = (*s)->WaitReadable(TestDeadline(), 20ms);  // the limit is the point
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(*quiet);

  ASSERT_TRUE((*c)->Write(TestDeadline(), AsBytes("x")).ok());
  auto data = (*s)->WaitReadable(TestDeadline(), util::testing::kWaitLimit);
  ASSERT_TRUE(data.ok());
  EXPECT_TRUE(*data);
  uint8_t b;
  // This also empties the connection, so the next wait can turn true only because of the close.
  ASSERT_EQ(*(*s)->Read(TestDeadline(), std::span<uint8_t>(&b, 1)), 1u);  // still there

  (*c)->Close();
  auto end = (*s)->WaitReadable(TestDeadline(), util::testing::kWaitLimit);
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(*end);

  auto [ctx, cancel] = util::WithCancel(Context::Background());
  cancel();
  // The connection is closed as well, which alone would give true; the context is checked first,
  // so the cancellation wins.
  auto ended = (*c)->WaitReadable(ctx, util::testing::kWaitLimit);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().Is(util::ErrCanceled));
}

}  // namespace
}  // namespace lodestash::p2p
