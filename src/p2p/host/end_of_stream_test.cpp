// The end-of-stream contract of ByteStream::Read, checked on each layer the
// host is built from (TCP, Noise, a yamux stream) and on the in-memory pipe
// that tests use in place of TCP: data written before the remote's end is
// delivered, then Read fails with ErrEndOfStream on every call, never
// "OK, 0 bytes", and a Read already waiting wakes with it.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>

#include "p2p/core/byte_stream.h"
#include "p2p/noise/noise_conn.h"
#include "p2p/testing/pipe_conn.h"
#include "p2p/transport/tcp_transport.h"
#include "p2p/yamux/yamux_session.h"
#include "util/testing/deadline.h"

namespace lodestash::p2p {
namespace {

using namespace std::chrono_literals;
using util::testing::TestDeadline;

// Each case's waits share one TestDeadline, an upper bound only: a Read that
// never wakes fails its case instead of hanging the test.

// The reading end of one stream and the controls of its far end.
struct Ends {
  ByteStream* reader = nullptr;
  std::function<util::Status(const util::Context&, ByteView)> farWrite;
  std::function<void()> farEnd;    // ends the far end's sending side
  std::function<void()> teardown;  // stops what the pair started (session threads)
  ~Ends() {
    if (teardown) teardown();
  }
};
using EndsPtr = std::unique_ptr<Ends>;

// A Conn pair has no half-close: the far end ends its side by closing.
EndsPtr ConnEnds(ConnPtr nearEnd, ConnPtr farEnd) {
  std::shared_ptr<Conn> n(std::move(nearEnd)), f(std::move(farEnd));
  auto e = std::make_unique<Ends>();
  e->reader = n.get();
  e->farWrite = [f](const util::Context& ctx, ByteView d) { return f->Write(ctx, d); };
  e->farEnd = [f] { f->Close(); };
  e->teardown = [n, f] {
    n->Close();
    f->Close();
  };
  return e;
}

EndsPtr PipeEnds(const util::Context&) {
  auto [a, b] = NewPipeConnPair();
  return ConnEnds(std::move(a), std::move(b));
}

EndsPtr TcpEnds(const util::Context& ctx) {
  auto listener = TcpListener::Listen(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
  EXPECT_TRUE(listener.ok()) << listener.error().Message();
  if (!listener.ok()) return nullptr;
  auto dialled = Dial(ctx, (*listener)->Addr());
  auto accepted = (*listener)->Accept(ctx);
  EXPECT_TRUE(dialled.ok() && accepted.ok());
  if (!dialled.ok() || !accepted.ok()) return nullptr;
  return ConnEnds(std::move(*accepted), std::move(*dialled));
}

// Two NoiseConns over a pipe, keyed as a finished handshake would leave them.
EndsPtr NoiseEnds(const util::Context&) {
  auto [a, b] = NewPipeConnPair();
  noise::CipherState aSend, aRecv, bSend, bRecv;
  aSend.SetKey(Bytes(32, 1));
  bRecv.SetKey(Bytes(32, 1));
  bSend.SetKey(Bytes(32, 2));
  aRecv.SetKey(Bytes(32, 2));
  return ConnEnds(std::make_unique<NoiseConn>(std::move(a), std::move(aSend), std::move(aRecv)),
                  std::make_unique<NoiseConn>(std::move(b), std::move(bSend), std::move(bRecv)));
}

// A yamux stream over a pipe; the far end half-closes with CloseWrite.
EndsPtr YamuxEnds(const util::Context& ctx) {
  auto [a, b] = NewPipeConnPair();
  auto accepted = std::make_shared<std::promise<YamuxStreamPtr>>();
  auto client = YamuxSession::Start(std::move(a), true, {}, nullptr, nullptr);
  auto server = YamuxSession::Start(
      std::move(b), false, {}, [accepted](YamuxStreamPtr s) { accepted->set_value(s); }, nullptr);
  auto e = std::make_unique<Ends>();
  e->teardown = [client, server] {  // also when the setup below fails
    client->Close();
    server->Close();
  };
  auto opened = client->OpenStream(ctx);
  EXPECT_TRUE(opened.ok());
  auto far = accepted->get_future();
  if (!opened.ok() || far.wait_for(util::testing::kWaitLimit) != std::future_status::ready)
    return nullptr;
  YamuxStreamPtr nearStream = *opened, farStream = far.get();
  e->reader = nearStream.get();
  e->farWrite = [farStream](const util::Context& c, ByteView d) { return farStream->Write(c, d); };
  e->farEnd = [farStream] { (void)farStream->CloseWrite(); };
  e->teardown = [client, server, nearStream] {  // the reader lives until the end
    client->Close();
    server->Close();
  };
  return e;
}

struct Case {
  const char* name;
  EndsPtr (*make)(const util::Context&);
};
const Case kCases[] = {
    {"pipe conn", PipeEnds},
    {"tcp loopback", TcpEnds},
    {"noise over a pipe", NoiseEnds},
    {"yamux stream over a pipe", YamuxEnds},
};

TEST(EndOfStream, DataFirstThenEndOfStreamOnEveryRead) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ctx = TestDeadline();
    EndsPtr e = c.make(ctx);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->farWrite(ctx, AsBytes("hello")).ok());
    e->farEnd();

    std::string got;
    uint8_t buf[3];
    util::Result<size_t> r = size_t{0};
    while ((r = e->reader->Read(ctx, buf)).ok()) {
      ASSERT_GT(*r, 0u);
      got.append(AsString(ByteView(buf, *r)));
    }
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE(util::Is(r.error(), ErrEndOfStream)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "EOF");
    for (int i = 0; i < 3; ++i) {
      auto again = e->reader->Read(ctx, buf);
      ASSERT_FALSE(again.ok()) << "read " << i << " after the end returned " << *again;
      EXPECT_TRUE(util::Is(again.error(), ErrEndOfStream)) << again.error().Message();
    }
    // A reader that needed more bytes sees a cut-off message, not a clean end.
    auto exact = ReadExactly(ctx, *e->reader, std::span<uint8_t>(buf, 1));
    ASSERT_FALSE(exact.ok());
    EXPECT_TRUE(util::Is(exact.error(), ErrUnexpectedEof)) << exact.error().Message();
    EXPECT_FALSE(util::Is(exact.error(), ErrEndOfStream));
  }
}

TEST(EndOfStream, WaitingReadWakesWithEndOfStream) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ctx = TestDeadline();
    EndsPtr e = c.make(ctx);
    ASSERT_TRUE(e);
    // The reader takes one byte, reports it, and reads again: by the time the
    // far end ends, that second Read is (almost always) already waiting.
    std::promise<void> tookFirst;
    auto pending = std::async(std::launch::async, [&, ctx = ctx] {
      uint8_t b[8];
      auto first = e->reader->Read(ctx, b);
      tookFirst.set_value();
      if (!first.ok()) return first;
      return e->reader->Read(ctx, b);
    });
    ASSERT_TRUE(e->farWrite(ctx, AsBytes("x")).ok());
    tookFirst.get_future().wait();
    e->farEnd();
    auto r = pending.get();
    ASSERT_FALSE(r.ok()) << "returned " << *r;
    EXPECT_TRUE(util::Is(r.error(), ErrEndOfStream)) << r.error().Message();
  }
}

}  // namespace
}  // namespace lodestash::p2p
