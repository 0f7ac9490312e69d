#include "p2p/yamux/yamux_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <numeric>

#include "p2p/testing/pipe_conn.h"
#include "p2p/core/stream_errors.h"
#include "util/testing/deadline.h"
#include "util/testing/eventually.h"
#include "util/testing/wait_limit.h"

namespace lodestash::p2p {
namespace {

using namespace std::chrono_literals;
using util::testing::Eventually;
using util::testing::TestDeadline;
using yamux::FrameHeader;
using yamux::FrameType;

// Collects the streams a session accepts.
struct Acceptor {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<YamuxStreamPtr> q;
  std::optional<util::Error> closed;

  YamuxSession::StreamCallback OnStream() {
    return [this](YamuxStreamPtr s) {
      std::lock_guard l(mu);
      q.push_back(std::move(s));
      cv.notify_all();
    };
  }
  YamuxSession::CloseCallback OnClose() {
    return [this](const util::Error& e) {
      std::lock_guard l(mu);
      closed = e;
      cv.notify_all();
    };
  }
  YamuxStreamPtr Accept() {
    std::unique_lock l(mu);
    if (!TestDeadline().Wait(cv, l, [&] { return !q.empty(); })) return nullptr;
    auto s = q.front();
    q.pop_front();
    return s;
  }
  std::optional<util::Error> WaitClosed() {
    std::unique_lock l(mu);
    TestDeadline().Wait(cv, l, [&] { return closed.has_value(); });
    return closed;
  }
};

struct Pair {
  Acceptor ca, sa;
  std::shared_ptr<YamuxSession> client, server;
  explicit Pair(YamuxConfig ccfg = {}, YamuxConfig scfg = {}, size_t pipeCap = 0) {
    auto [a, b] = NewPipeConnPair(pipeCap);
    client = YamuxSession::Start(std::move(a), true, ccfg, ca.OnStream(), ca.OnClose());
    server = YamuxSession::Start(std::move(b), false, scfg, sa.OnStream(), sa.OnClose());
  }
  ~Pair() {
    client->Close();
    server->Close();
  }
};

Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + i / 251);
  return b;
}

// Reads until the remote's half-close (ErrEndOfStream); other errors fail.
util::Result<Bytes> ReadAll(YamuxStream& s) {
  auto ctx = TestDeadline();
  Bytes out;
  uint8_t buf[8192];
  for (;;) {
    auto r = s.Read(ctx, buf);
    if (!r) {
      if (util::Is(r.error(), ErrEndOfStream)) return out;
      return r.error();
    }
    out.insert(out.end(), buf, buf + *r);
  }
}

TEST(YamuxSession, RequestAndAnswerWithHalfClose) {
  Pair p;
  auto cs = p.client->OpenStream(TestDeadline());
  ASSERT_TRUE(cs.ok());
  EXPECT_EQ((*cs)->ID(), 1u);
  ASSERT_TRUE((*cs)->Write(TestDeadline(), AsBytes("hello")).ok());
  ASSERT_TRUE((*cs)->CloseWrite().ok());

  auto ss = p.sa.Accept();
  ASSERT_TRUE(ss);
  EXPECT_EQ(ss->ID(), 1u);
  auto req = ReadAll(*ss);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(AsString(*req), "hello");
  // The server can still answer after the client's half-close.
  ASSERT_TRUE(ss->Write(TestDeadline(), AsBytes("world")).ok());
  ss->Close();
  auto resp = ReadAll(**cs);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(AsString(*resp), "world");
  // Writing after CloseWrite fails; both ends forget the stream.
  EXPECT_TRUE((*cs)->Write(TestDeadline(), AsBytes("x")).error().Is(ErrStreamClosed));
  (*cs)->Close();
  // Each end forgets the stream once it has seen the other's FIN.
  EXPECT_TRUE(Eventually([&] {
    return p.client->NumStreams() == 0 && p.server->NumStreams() == 0;
  })) << p.client->NumStreams()
      << " " << p.server->NumStreams();
  // Streams the server opens use even ids.
  auto back = p.server->OpenStream(TestDeadline());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->ID(), 2u);
  ASSERT_TRUE(p.ca.Accept());
}

TEST(YamuxSession, WriterWaitsForWindowAndDataArrivesIntact) {
  Pair p;
  auto cs = *p.client->OpenStream(TestDeadline());
  Bytes data = Pattern(3 * 1024 * 1024 + 17);
  // Nobody reads yet: the writer must stop at the 256 KiB window.
  auto st = cs->Write(TestDeadline(300ms), data);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(util::ErrDeadlineExceeded));
  auto ss = p.sa.Accept();
  ASSERT_TRUE(ss);

  // Now read while writing the whole payload from the start.
  Bytes got;
  auto reader = std::async(std::launch::async, [&] { return ReadAll(*ss); });
  auto cs2 = *p.client->OpenStream(TestDeadline());
  auto ss2 = p.sa.Accept();
  auto reader2 = std::async(std::launch::async, [&] { return ReadAll(*ss2); });
  ASSERT_TRUE(cs2->Write(TestDeadline(), data).ok());
  ASSERT_TRUE(cs2->CloseWrite().ok());
  auto r2 = reader2.get();
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, data);
  cs->Reset();
  EXPECT_FALSE(reader.get().ok());
}

TEST(YamuxSession, ResetReachesBothDirections) {
  Pair p;
  auto cs = *p.client->OpenStream(TestDeadline());
  ASSERT_TRUE(cs->Write(TestDeadline(), AsBytes("x")).ok());
  auto ss = p.sa.Accept();
  ASSERT_TRUE(ss);
  auto pending = std::async(std::launch::async, [&] {
    uint8_t b[16];
    (void)ss->Read(TestDeadline(), b);  // the "x"
    return ss->Read(TestDeadline(), b);
  });
  cs->Reset();
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrStreamReset));
  EXPECT_TRUE(ss->Write(TestDeadline(), AsBytes("y")).error().Is(ErrStreamReset));
  uint8_t b[4];
  EXPECT_TRUE(cs->Read(TestDeadline(), b).error().Is(ErrStreamReset));
}

TEST(YamuxSession, InboundStreamLimitResetsExtraStreams) {
  YamuxConfig scfg;
  scfg.maxInboundStreams = 2;
  Pair p({}, scfg);
  std::vector<YamuxStreamPtr> open;
  for (int i = 0; i < 3; ++i) open.push_back(*p.client->OpenStream(TestDeadline()));
  uint8_t b[4];
  auto r = open[2]->Read(TestDeadline(), b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrStreamReset));
  // The session itself survives and the first two streams work.
  ASSERT_TRUE(open[0]->Write(TestDeadline(), AsBytes("ok")).ok());
  EXPECT_FALSE(p.server->IsClosed());
  // Closing one frees a slot.
  auto s0 = p.sa.Accept();
  ASSERT_TRUE(p.sa.Accept());
  open[0]->Close();
  s0->Close();
  ASSERT_TRUE(Eventually([&] { return p.server->NumStreams() == 1; })) << p.server->NumStreams();
  auto more = *p.client->OpenStream(TestDeadline());
  ASSERT_TRUE(more->Write(TestDeadline(), AsBytes("z")).ok());
  ASSERT_TRUE(p.sa.Accept());
}

TEST(YamuxSession, PingMeasuresRoundTripBothWays) {
  Pair p;
  auto rtt = p.client->Ping(TestDeadline());
  ASSERT_TRUE(rtt.ok());
  EXPECT_GT(rtt->count(), 0);
  ASSERT_TRUE(p.server->Ping(TestDeadline()).ok());
  EXPECT_TRUE(p.client->RTT().has_value());
}

TEST(YamuxSession, CloseEndsStreamsOnBothSides) {
  Pair p;
  auto cs = *p.client->OpenStream(TestDeadline());
  ASSERT_TRUE(cs->Write(TestDeadline(), AsBytes("a")).ok());
  auto ss = p.sa.Accept();
  ASSERT_TRUE(ss);
  // The server answers a ping only after the frames before it, so the data
  // has reached the stream. (Unprocessed frames are lost with the session:
  // the server's own writes fail once the client is gone.)
  ASSERT_TRUE(p.client->Ping(TestDeadline()).ok());
  p.client->Close();
  auto why = p.sa.WaitClosed();
  ASSERT_TRUE(why.has_value());
  uint8_t b[4];
  ASSERT_TRUE(ss->Read(TestDeadline(), b).ok());  // data that arrived stays readable
  auto r = ss->Read(TestDeadline(), b);
  ASSERT_FALSE(r.ok());
  // The session's end is the connection's "connection closed", not a clean
  // end of the stream.
  EXPECT_TRUE(r.error().Is(ErrSessionClosed));
  EXPECT_TRUE(r.error().Is(ErrConnClosed));
  EXPECT_FALSE(r.error().Is(ErrEndOfStream));
  EXPECT_FALSE(p.client->OpenStream(TestDeadline()).ok());
  EXPECT_TRUE(cs->Write(TestDeadline(), AsBytes("b")).error().Is(ErrSessionClosed));
}

TEST(YamuxSession, ManyConcurrentStreamsKeepTheirData) {
  Pair p;
  constexpr int kStreams = 100;
  // Server: echo every stream.
  std::vector<std::thread> echo;
  std::thread acceptor([&] {
    for (int i = 0; i < kStreams; ++i) {
      auto s = p.sa.Accept();
      if (!s) return;
      echo.emplace_back([s] {
        auto in = ReadAll(*s);
        if (in.ok()) (void)s->Write(TestDeadline(), *in);
        s->Close();
      });
    }
  });
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kStreams; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      auto s = p.client->OpenStream(TestDeadline());
      if (!s.ok()) return false;
      Bytes data = Pattern(100 * 1024 + i, static_cast<uint8_t>(i));
      if (!(*s)->Write(TestDeadline(), data).ok() || !(*s)->CloseWrite().ok()) return false;
      auto back = ReadAll(**s);
      return back.ok() && *back == data;
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
  acceptor.join();
  for (auto& t : echo) t.join();
}

// A session driven frame by frame from a raw connection end.
struct RawPeer {
  ConnPtr raw;
  Acceptor acc;
  std::shared_ptr<YamuxSession> session;
  // With pipeCap, the session's writes block once that many bytes wait
  // unread, as on a TCP connection whose peer stopped reading.
  explicit RawPeer(YamuxConfig cfg = {}, size_t pipeCap = 0) {
    auto [a, b] = NewPipeConnPair(pipeCap);
    raw = std::move(a);
    // The session is the server; the raw side plays the client (odd ids).
    session = YamuxSession::Start(std::move(b), false, cfg, acc.OnStream(), acc.OnClose());
  }
  ~RawPeer() { session->Close(); }
  void Send(FrameHeader h, ByteView payload = {}) {
    auto hdr = yamux::EncodeHeader(h);
    ASSERT_TRUE(raw->Write(TestDeadline(), hdr).ok());
    if (!payload.empty()) {
      ASSERT_TRUE(raw->Write(TestDeadline(), payload).ok());
    }
  }
  void SendBytes(ByteView b) { ASSERT_TRUE(raw->Write(TestDeadline(), b).ok()); }
  // Next frame the session sent, skipping payloads; nullopt at the end of
  // the connection or on any error.
  std::optional<FrameHeader> Next() {
    uint8_t hdr[yamux::kHeaderSize];
    auto ctx = TestDeadline();
    if (!ReadExactly(ctx, *raw, hdr).ok()) return std::nullopt;
    auto h = yamux::DecodeHeader(hdr);
    if (!h.ok()) return std::nullopt;
    Bytes skip(h->type == FrameType::Data ? h->length : 0);
    if (!ReadExactly(ctx, *raw, skip).ok()) return std::nullopt;
    return *h;
  }
  // Skips the session's own opening ping and frames until one matches.
  std::optional<FrameHeader> NextOf(FrameType t, uint16_t flags) {
    for (int i = 0; i < 50; ++i) {
      auto h = Next();
      if (!h) return std::nullopt;
      if (h->type == t && h->flags == flags) return h;
    }
    return std::nullopt;
  }
};

TEST(YamuxSession, AnswersPingsAndIgnoresStrayPingAcks) {
  RawPeer p;
  p.Send({FrameType::Ping, yamux::kFlagAck, 0, 0xdead});  // an answer to nothing
  p.Send({FrameType::Ping, yamux::kFlagSyn, 0, 0x1234});
  auto ack = p.NextOf(FrameType::Ping, yamux::kFlagAck);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->length, 0x1234u);
  EXPECT_FALSE(p.session->IsClosed());
}

TEST(YamuxSession, ProtocolViolationsEndTheSessionWithGoAway) {
  const struct {
    const char* name;
    std::vector<FrameHeader> frames;  // Data frames carry `length` zero bytes
    const char* reason;
  } cases[] = {
      {"unknown type", {}, "unknown frame type 9"},
      {"window exceeded",
       {{FrameType::WindowUpdate, yamux::kFlagSyn, 1, 0},
        {FrameType::Data, 0, 1, 200000},
        {FrameType::Data, 0, 1, 100000}},
       "stream 1 sent past its window"},
      {"oversized frame",
       {{FrameType::Data, yamux::kFlagSyn, 1, 300000}},
       "data frame of 300000 bytes exceeds the window"},
      {"wrong parity",
       {{FrameType::WindowUpdate, yamux::kFlagSyn, 2, 0}},
       "stream 2 opened with this side's parity"},
      {"duplicate open",
       {{FrameType::WindowUpdate, yamux::kFlagSyn, 1, 0},
        {FrameType::WindowUpdate, yamux::kFlagSyn, 1, 0}},
       "stream 1 opened twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p;
    if (c.frames.empty()) {
      p.SendBytes(Bytes{0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    }
    for (const auto& f : c.frames) {
      Bytes payload(f.type == FrameType::Data && f.length <= 256 * 1024 ? f.length : 0);
      p.Send(f, payload);
    }
    auto ga = p.NextOf(FrameType::GoAway, 0);
    ASSERT_TRUE(ga);
    EXPECT_EQ(ga->length, yamux::kGoAwayProtocolError);
    auto why = p.acc.WaitClosed();
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->Is(yamux::ErrProtocol));
    EXPECT_EQ(why->Message(), std::string("yamux protocol error: ") + c.reason);
  }
}

TEST(YamuxSession, TruncatedInputClosesCleanly) {
  RawPeer p;
  p.SendBytes(Bytes{0, 0, 0, 1, 0, 0});  // half a header, then EOF
  p.raw->Close();
  EXPECT_TRUE(p.acc.WaitClosed().has_value());
  EXPECT_TRUE(p.session->IsClosed());
}

TEST(YamuxSession, SessionBufferCapResetsOnlyTheOffendingStream) {
  YamuxConfig cfg;
  cfg.maxBufferedBytes = 300 * 1024;
  RawPeer p(cfg);
  Bytes chunk(200 * 1024, 7);
  p.Send({FrameType::Data, yamux::kFlagSyn, 1, static_cast<uint32_t>(chunk.size())}, chunk);
  p.Send({FrameType::Data, yamux::kFlagSyn, 3, static_cast<uint32_t>(chunk.size())}, chunk);
  auto rst = p.NextOf(FrameType::WindowUpdate, yamux::kFlagRst);
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->streamId, 3u);
  EXPECT_FALSE(p.session->IsClosed());
  auto first = p.acc.Accept();
  ASSERT_TRUE(first);
  Bytes got(chunk.size());
  size_t off = 0;
  while (off < got.size()) {
    auto r = first->Read(TestDeadline(), std::span<uint8_t>(got).subspan(off));
    ASSERT_TRUE(r.ok());
    off += *r;
  }
  EXPECT_EQ(got, chunk);
  // Reading returned window to the sender.
  auto wu = p.NextOf(FrameType::WindowUpdate, 0);
  ASSERT_TRUE(wu);
  EXPECT_EQ(wu->streamId, 1u);
  EXPECT_EQ(wu->length, chunk.size());
}

TEST(YamuxSession, KeepAliveClosesASilentPeer) {
  RawPeer p;  // never answers pings
  auto t0 = util::Clock::now();
  p.session->Tick(t0 + 31s);  // first ping is still outstanding from Start
  EXPECT_TRUE(p.session->IsClosed());
  auto why = p.acc.WaitClosed();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->Message(), "keep-alive timeout: connection closed");
}

// A peer that stops reading cannot make the session queue without bound:
// control frames it provokes are capped, and a connection write that stays
// stuck ends the session at the next tick.
TEST(YamuxSession, PeerThatDoesNotReadIsDropped) {
  {
    SCOPED_TRACE("ping flood");
    YamuxConfig cfg;
    cfg.maxControlQueue = 64;
    cfg.controlStall = 0s;  // any write in progress counts as stuck
    RawPeer p(cfg, 1024);
    auto pings = [](uint32_t from, uint32_t n) {
      Bytes b;
      for (uint32_t i = from; i < from + n; ++i) {
        auto h = yamux::EncodeHeader({FrameType::Ping, yamux::kFlagSyn, 0, i});
        b.insert(b.end(), h.begin(), h.end());
      }
      return b;
    };
    // Enough answers to fill the pipe first, so the session's writer is
    // stuck before the flood comes (otherwise the flood may outrun it to the
    // hard cap).
    p.SendBytes(pings(0, 100));
    ASSERT_TRUE(Eventually([&] { return p.session->WriteInProgress(); }));
    Bytes flood = pings(100, 5000);
    // Written from a thread: once the session is gone the pipe refuses more.
    auto writer =
        std::async(std::launch::async, [&] { (void)p.raw->Write(TestDeadline(), flood); });
    auto why = p.acc.WaitClosed();
    ASSERT_TRUE(why);
    EXPECT_EQ(why->Message(), "peer does not read: 64 control frames waiting");
    p.raw->Close();
    writer.get();
  }
  {
    SCOPED_TRACE("stuck write");
    YamuxConfig cfg;
    cfg.pingTimeout = 1h;  // only the write watchdog may end the session
    RawPeer p(cfg, 1024);
    p.Send({FrameType::WindowUpdate, yamux::kFlagSyn, 1, 0});
    auto s = p.acc.Accept();
    ASSERT_TRUE(s);
    auto writing = std::async(std::launch::async,
                              [&] { return s->Write(TestDeadline(), Bytes(64 * 1024, 1)); });
    // The pipe takes 1 KiB; the rest of the frame waits for a reader.
    ASSERT_TRUE(Eventually([&] { return p.session->WriteInProgress(); }));
    p.session->Tick(util::Clock::now());  // a fresh write is left alone
    EXPECT_FALSE(p.session->IsClosed());
    ASSERT_TRUE(Eventually([&] {
      p.session->Tick(util::Clock::now() + 11s);
      return p.session->IsClosed();
    }));
    auto why = p.acc.WaitClosed();
    ASSERT_TRUE(why);
    EXPECT_EQ(why->Message(), "write timeout: the peer does not read: connection closed");
    EXPECT_FALSE(writing.get().ok());
  }
}

// A stream whose window the remote never reopens fails its Write after
// streamWriteTimeout instead of holding the writer for good.
TEST(YamuxSession, StreamWriteTimesOutWhenTheWindowStaysShut) {
  YamuxConfig ccfg;
  ccfg.streamWriteTimeout = 200ms;  // the deadline is what this test checks
  Pair p(ccfg);
  auto cs = p.client->OpenStream(TestDeadline());
  ASSERT_TRUE(cs.ok());
  auto st = (*cs)->Write(TestDeadline(), Bytes(300 * 1024, 2));  // 256 KiB window, never read
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrWriteTimeout));
  EXPECT_TRUE(st.error().Is(util::ErrDeadlineExceeded));
}

// The reader takes frames into chunks of one large frame's size and hands a
// chunk a payload fills to its stream: frames of every size, split anywhere
// across the connection's reads, arrive intact and in order, and every byte
// of memory counted for them is given back once they are read.
TEST(YamuxSession, FramesOfEverySizeArriveIntactThroughTheReadBuffers) {
  RawPeer p;
  struct Frame {
    uint32_t stream;
    size_t size;
  };
  std::vector<Frame> frames = {{1, 1}, {3, 200 * 1024}, {1, 65459}, {1, 70000}, {3, 12},
                               {1, 3}, {1, 65460},      {3, 40000}, {1, 30000}, {3, 5}};
  for (int i = 0; i < 600; ++i) frames.push_back({i % 2 ? 3u : 1u, 1});
  std::map<uint32_t, Bytes> sent;
  Bytes wire;
  for (const auto& f : frames) {
    Bytes payload = Pattern(f.size, static_cast<uint8_t>(sent[f.stream].size()));
    uint16_t flags = sent.count(f.stream) && !sent[f.stream].empty() ? 0 : yamux::kFlagSyn;
    auto h = yamux::EncodeHeader(
        {FrameType::Data, flags, f.stream, static_cast<uint32_t>(payload.size())});
    wire.insert(wire.end(), h.begin(), h.end());
    wire.insert(wire.end(), payload.begin(), payload.end());
    sent[f.stream].insert(sent[f.stream].end(), payload.begin(), payload.end());
  }
  for (uint32_t id : {1u, 3u}) {
    auto h = yamux::EncodeHeader({FrameType::WindowUpdate, yamux::kFlagFin, id, 0});
    wire.insert(wire.end(), h.begin(), h.end());
  }
  // A stream that opens and ends with one long frame: it is taken in pieces,
  // and only the last one ends it.
  sent[5] = Pattern(150000, 5);
  auto h5 = yamux::EncodeHeader(
      {FrameType::Data, yamux::kFlagSyn | yamux::kFlagFin, 5, static_cast<uint32_t>(150000)});
  wire.insert(wire.end(), h5.begin(), h5.end());
  wire.insert(wire.end(), sent[5].begin(), sent[5].end());
  // In pieces that cut headers and payloads at odd places.
  for (size_t off = 0; off < wire.size(); off += 40009) {
    p.SendBytes(ByteView(wire).subspan(off, std::min<size_t>(40009, wire.size() - off)));
  }
  for (int i = 0; i < 3; ++i) {
    auto s = p.acc.Accept();
    ASSERT_TRUE(s);
    auto got = ReadAll(*s);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, sent[s->ID()]) << "stream " << s->ID();
  }
  EXPECT_EQ(p.session->BufferedBytes(), 0u);
  EXPECT_FALSE(p.session->IsClosed());
}

// A reader that takes everything as it comes gets a window that doubles with
// each update up to maxStreamWindow, and frames as long as the window granted
// are then accepted; a reader that leaves data unread only gets back what it
// consumed.
TEST(YamuxSession, WindowGrowsOnlyForAReaderThatKeepsUp) {
  RawPeer p;
  uint32_t window = 256 * 1024;
  std::vector<uint32_t> grants;
  YamuxStreamPtr s;
  for (int round = 0; round < 5; ++round) {
    // The whole window, in frames of 64 KiB, except one frame of all of it
    // once the window is past the initial 256 KiB.
    Bytes wire;
    uint32_t frame = round == 2 ? window : 64 * 1024;
    for (uint32_t off = 0; off < window; off += frame) {
      uint16_t flags = round == 0 && off == 0 ? yamux::kFlagSyn : 0;
      auto h = yamux::EncodeHeader({FrameType::Data, flags, 1, std::min(frame, window - off)});
      wire.insert(wire.end(), h.begin(), h.end());
      wire.resize(wire.size() + std::min(frame, window - off), static_cast<uint8_t>(round));
    }
    p.SendBytes(wire);
    if (!s) s = p.acc.Accept();
    ASSERT_TRUE(s);
    ASSERT_TRUE(Eventually([&] { return s->Buffered() == window; })) << round;
    Bytes got(window);
    auto n = s->Read(TestDeadline(), got);
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(*n, window);
    auto wu = p.NextOf(FrameType::WindowUpdate, 0);
    ASSERT_TRUE(wu);
    grants.push_back(wu->length);
    window = wu->length;
  }
  EXPECT_EQ(grants, (std::vector<uint32_t>{512 << 10, 1 << 20, 2 << 20, 4 << 20, 4 << 20}));
  EXPECT_FALSE(p.session->IsClosed());

  // A second stream whose reader lags: half its data stays unread when the
  // credit goes out, so the window stays as it was.
  p.Send({FrameType::Data, yamux::kFlagSyn, 3, 256 * 1024}, Bytes(256 * 1024, 9));
  auto lag = p.acc.Accept();
  ASSERT_TRUE(lag);
  // All of it buffered first: the frame arrives in pieces, and a read that
  // caught up with a piece would rightly count as a reader keeping up.
  ASSERT_TRUE(Eventually([&] { return lag->Buffered() == 256 * 1024; }));
  Bytes half(128 * 1024);
  ByteStreamRef<YamuxStream> bs(*lag);
  ASSERT_TRUE(ReadExactly(TestDeadline(), bs, half).ok());
  auto wu = p.NextOf(FrameType::WindowUpdate, 0);
  ASSERT_TRUE(wu);
  EXPECT_EQ(wu->streamId, 3u);
  EXPECT_EQ(wu->length, 128u * 1024);
}

// Unread data is counted as the memory it holds: one-byte frames are packed,
// so they cost about a byte each, and the session and host caps apply to that
// count.
TEST(YamuxSession, UnreadDataIsCountedAsItsMemory) {
  auto budget = std::make_shared<BufferBudget>(64 * 1024);
  YamuxConfig cfg;
  cfg.hostBudget = budget;
  RawPeer p(cfg);
  constexpr uint32_t kFrames = 20000;
  Bytes frames;
  for (uint32_t i = 0; i < kFrames; ++i) {
    auto h = yamux::EncodeHeader(
        {FrameType::Data, static_cast<uint16_t>(i == 0 ? yamux::kFlagSyn : 0), 1, 1});
    frames.insert(frames.end(), h.begin(), h.end());
    frames.push_back(static_cast<uint8_t>(i));
  }
  p.SendBytes(frames);
  auto s = p.acc.Accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE(Eventually([&] { return s->Buffered() == kFrames; }));
  EXPECT_LE(p.session->BufferedBytes(), kFrames + kFrames / 20) << p.session->BufferedBytes();
  EXPECT_EQ(budget->Used(), p.session->BufferedBytes());

  // A second stream with more than the host budget has left is reset; the
  // session and the first stream go on.
  p.Send({FrameType::Data, yamux::kFlagSyn, 3, 60 * 1024}, Bytes(60 * 1024, 3));
  auto rst = p.NextOf(FrameType::WindowUpdate, yamux::kFlagRst);
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->streamId, 3u);
  EXPECT_FALSE(p.session->IsClosed());

  Bytes got(kFrames);
  ByteStreamRef<YamuxStream> bs(*s);
  ASSERT_TRUE(ReadExactly(TestDeadline(), bs, got).ok());
  for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i)) << i;
  EXPECT_EQ(p.session->BufferedBytes(), 0u);
  EXPECT_EQ(budget->Used(), 0u);
}

// OnReadable runs at once when Read would not wait, else once on the event
// that makes it so (data, end, reset).
TEST(YamuxSession, OnReadableFiresOnceWhenReadWouldNotWait) {
  Pair p;
  for (const char* how : {"data", "end", "reset"}) {
    SCOPED_TRACE(how);
    auto cs = *p.client->OpenStream(TestDeadline());
    auto ss = p.sa.Accept();
    ASSERT_TRUE(ss);
    std::promise<void> fired;
    std::atomic<int> calls{0};
    ss->OnReadable([&] {
      if (calls++ == 0) fired.set_value();
    });
    EXPECT_EQ(calls.load(), 0);
    if (std::string(how) == "data") {
      ASSERT_TRUE(cs->Write(TestDeadline(), AsBytes("x")).ok());
    } else if (std::string(how) == "end") {
      ASSERT_TRUE(cs->CloseWrite().ok());
    } else {
      cs->Reset();
    }
    ASSERT_EQ(fired.get_future().wait_for(util::testing::kWaitLimit), std::future_status::ready);
    // Already readable: runs on this thread, at once.
    bool now = false;
    ss->OnReadable([&] { now = true; });
    EXPECT_TRUE(now);
    EXPECT_EQ(calls.load(), 1);
    ss->Reset();
  }
}

}  // namespace
}  // namespace lodestash::p2p
