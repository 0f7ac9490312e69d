/*
 * Runs the upgrade over real loopback TCP, with the listening side on another thread because each
 * handshake needs both ends to make progress. ServeOne accepts and upgrades one connection and
 * hands its result back through a future; the test body dials and plays the client. The tests
 * cover the choice of protocol, the proven identities, data transfer, the separate muxer
 * negotiation and failures on either side.
 */
#include "p2p/host/upgrader.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "p2p/core/multistream.h"
#include "p2p/noise/noise_conn.h"
#include "p2p/transport/tcp_transport.h"
#include "util/testing/deadline.h"

namespace lodestash::p2p {
namespace {

using util::Context;
using namespace std::chrono_literals;
using util::testing::TestDeadline;

// The seed is one byte repeated 32 times, so keys are the same on every run and different fill
// values give different identities.
Bytes Key(uint8_t fill) { return Ed25519PrivateFromSeed(Bytes(32, fill)); }
PeerId IdOf(const Bytes& key) { return PeerId::FromEd25519(Ed25519PublicFromPrivate(key)); }

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; DialRaw asks the listener for the real one.
    auto l = TcpListener::Listen(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"));
    ASSERT_TRUE(l.ok());
    listener = std::move(*l);
  }
  // Accepts one connection and upgrades it on another thread.
  std::future<util::Result<Upgraded>> ServeOne(SecurityOptions security = {}) {
    // The options are captured by value, because the thread may still use them after ServeOne has
    // returned.
    return std::async(std::launch::async, [this, security] {
      auto ctx = TestDeadline();
      auto raw = listener->Accept(ctx);
      // The result type is spelled out so that both returns of the lambda have the same type.
      if (!raw) return util::Result<Upgraded>(raw.error());
      return UpgradeInbound(ctx, std::move(*raw), serverKey, security);
    });
  }
  std::unique_ptr<TcpConn> DialRaw() {
    auto c = Dial(Context::Background(), listener->Addr());
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }

  std::unique_ptr<TcpListener> listener;
  Bytes serverKey = Key(1), clientKey = Key(2);
};

TEST_F(UpgradeTest, LoopbackUpgradeBothSidesAndExchangeData) {
  auto server = ServeOne();
  auto client = UpgradeOutbound(Context::Background(), DialRaw(), clientKey, IdOf(serverKey));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto srv = server.get();
  ASSERT_TRUE(srv.ok()) << srv.error().Message();

  // Each side must see the identity of the other's key, not its own.
  EXPECT_EQ(client->remotePeer, IdOf(serverKey));
  EXPECT_EQ(srv->remotePeer, IdOf(clientKey));
  EXPECT_EQ(srv->remoteKey.data, Ed25519PublicFromPrivate(clientKey));
  EXPECT_TRUE(client->muxerInHandshake && srv->muxerInHandshake);
  EXPECT_EQ(client->muxer, "/yamux/1.0.0");
  // The secured connections still report the addresses of the TCP connection beneath them.
  EXPECT_EQ(srv->conn->RemoteAddr(), client->conn->LocalAddr());

  // 4 MiB each way at once, through frame splitting and reassembly.
  Bytes payload(4 << 20);
  // The pattern repeats every 251 bytes, which does not line up with power-of-two sizes, so
  // swapped or shifted blocks would show up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 251);
  // The echo needs its own thread: a 4 MiB write can block until the other end reads, so one
  // thread doing both sides could wait on itself.
  auto echo = std::async(std::launch::async, [&] {
    Bytes got(payload.size());
    EXPECT_TRUE(ReadExactly(Context::Background(), *srv->conn, got).ok());
    EXPECT_TRUE(srv->conn->Write(Context::Background(), got).ok());
  });
  ASSERT_TRUE(client->conn->Write(Context::Background(), payload).ok());
  Bytes back(payload.size());
  ASSERT_TRUE(ReadExactly(Context::Background(), *client->conn, back).ok());
  // Waits for the echo thread, which uses srv and payload by reference, before the test goes on
  // with the connection.
  echo.get();
  EXPECT_EQ(back, payload);

  // Closing one side ends the other's reads cleanly.
  client->conn->Close();
  Bytes one(1);
  auto n = srv->conn->Read(Context::Background(), one);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(util::Is(n.error(), ErrEndOfStream)) << n.error().Message();
}

TEST_F(UpgradeTest, SecurityIsTheDiallersFirstChoiceTheListenerAccepts) {
  const std::vector<std::string> noise{"/noise"}, tls{"/tls/1.0.0"};
  struct Case {
    std::vector<std::string> dialler, listener;
    std::string agreed;  // empty: no common protocol
  };
  // In the third case the listener lists Noise first, yet TLS wins because the dialler's order
  // counts. In the fourth the dialler's first proposal, Noise, is refused and its second is
  // agreed.
  const Case cases[] = {
      {SecurityOptions{}.protocols, SecurityOptions{}.protocols, "/noise"},
      {tls, SecurityOptions{}.protocols, "/tls/1.0.0"},
      {{"/tls/1.0.0", "/noise"}, SecurityOptions{}.protocols, "/tls/1.0.0"},
      {SecurityOptions{}.protocols, tls, "/tls/1.0.0"},
      {tls, noise, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agreed);
    SecurityOptions ds, ls;
    ds.protocols = c.dialler;
    ls.protocols = c.listener;
    auto server = ServeOne(ls);
    auto client = UpgradeOutbound(TestDeadline(), DialRaw(), clientKey, IdOf(serverKey), ds);
    auto srv = server.get();
    if (c.agreed.empty()) {
      // The dialler learns that nothing matched; for the listener it is enough that the upgrade
      // fails, whatever the error.
      ASSERT_FALSE(client.ok());
      EXPECT_TRUE(util::Is(client.error(), ErrNoProtocol)) << client.error().Message();
      EXPECT_FALSE(srv.ok());
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.error().Message();
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    EXPECT_EQ(client->security, c.agreed);
    EXPECT_EQ(srv->security, c.agreed);
    EXPECT_EQ(srv->remotePeer, IdOf(clientKey));
    EXPECT_TRUE(client->muxerInHandshake && srv->muxerInHandshake);
    // A short message shows that the channel works with whichever protocol was agreed.
    ASSERT_TRUE(client->conn->Write(TestDeadline(), AsBytes("ping")).ok());
    Bytes got(4);
    ASSERT_TRUE(ReadExactly(TestDeadline(), *srv->conn, got).ok());
    EXPECT_EQ(AsString(got), "ping");
  }
}

TEST_F(UpgradeTest, WrongExpectedPeerFailsBothSides) {
  auto server = ServeOne();
  // The server proves the identity of Key(1) while the client insists on that of Key(3).
  PeerId someoneElse = IdOf(Key(3));
  auto client = UpgradeOutbound(Context::Background(), DialRaw(), clientKey, someoneElse);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(util::Is(client.error(), ErrPeerIdMismatch)) << client.error().Message();
  // The message has to name the peer that was expected.
  EXPECT_NE(client.error().Message().find(someoneElse.ToString()), std::string::npos);
  // The dialler hung up instead of sending message 3.
  EXPECT_FALSE(server.get().ok());
}

TEST_F(UpgradeTest, DialerWithoutMuxerList) {
  // Proposes a protocol we lack first (answered "na"), sends no muxer list,
  // so yamux is then negotiated with multistream-select inside the secured
  // channel.
  auto server = ServeOne();
  auto ctx = Context::Background();
  ConnPtr raw = DialRaw();
  // The client's steps are done by hand here, since UpgradeOutbound does not let a caller change
  // the muxer list.
  auto sec = SelectOneOf(ctx, *raw, {"/secio/1.0.0", "/noise"});
  ASSERT_TRUE(sec.ok()) << sec.error().Message();
  EXPECT_EQ(*sec, "/noise");
  NoiseConfig cfg;
  cfg.initiator = true;
  cfg.identityKey = clientKey;
  // With no muxers offered, the handshake has nothing to agree on and leaves the result's muxer
  // unset.
  cfg.muxers = {};
  auto secured = SecureConn(ctx, std::move(raw), cfg);
  ASSERT_TRUE(secured.ok()) << secured.error().Message();
  EXPECT_FALSE(secured->muxer.has_value());
  // Must come before server.get(): the server is waiting for this proposal, so asking for its
  // result first would block until its deadline.
  auto mux = SelectProtocol(ctx, *secured->conn, "/yamux/1.0.0");
  ASSERT_TRUE(mux.ok()) << mux.error().Message();
  auto srv = server.get();
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  EXPECT_FALSE(srv->muxerInHandshake);
  EXPECT_EQ(srv->muxer, "/yamux/1.0.0");
}

TEST_F(UpgradeTest, InboundRefusesGarbageAndTimesOut) {
  // Garbage instead of multistream-select: a length over the limit.
  auto server = ServeOne();
  auto raw = DialRaw();
  // Read as a length varint, the bytes ff ff 47 (the last is the G) give 127 + 127 * 128 + 71 *
  // 16384 = 1179647.
  ASSERT_TRUE(raw->Write(Context::Background(), AsBytes("\xff\xffGET / HTTP/1.1\r\n\r\n")).ok());
  auto refused = server.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(util::Is(refused.error(), ErrMultistreamMessage)) << refused.error().Message();

  // A dialler that says nothing is cut off by the context deadline.
  auto silent = std::async(std::launch::async, [this] {
    auto c = listener->Accept(TestDeadline());
    if (!c) return util::Result<Upgraded>(c.error());
    // The short deadline covers only the upgrade; accepting has its own, so a slow dial does not
    // use up the 200 ms.
    return UpgradeInbound(TestDeadline(200ms), std::move(*c), serverKey);
  });
  // Must stay open until the result is in: closing it would end the stream, and the server would
  // fail for that reason instead of the deadline.
  auto quiet = DialRaw();
  auto r = silent.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(util::Is(r.error(), util::ErrDeadlineExceeded)) << r.error().Message();
}

}  // namespace
}  // namespace lodestash::p2p
