/*
 * Tests the TLS handshake and the channel it yields over in-memory pipes. Pair builds both ends:
 * the server's SecureTls runs on a second thread, the client's on the calling one, and both
 * results are kept for the test to judge. The tests cover data in both directions, the ALPN
 * choice, refusals and their causes, endings of the raw pipe, and peers that send noise or
 * nothing. Calls that may block get a TestDeadline context, so a stall shows up as an error.
 */
#include "p2p/tls/tls_conn.h"

#include <gtest/gtest.h>

#include <future>

#include "p2p/testing/pipe_conn.h"
#include "util/testing/deadline.h"

namespace lodestash::p2p {
namespace {

using util::Context;
using util::testing::TestDeadline;
using namespace std::chrono_literals;

Bytes Key(uint8_t fill) { return Ed25519PrivateFromSeed(Bytes(32, fill)); }
PeerId IdOf(const Bytes& key) { return PeerId::FromEd25519(Ed25519PublicFromPrivate(key)); }

TlsConfig Expect(PeerId peer) {
  TlsConfig cfg;
  cfg.expectedPeer = std::move(peer);
  return cfg;
}
TlsConfig Muxers(std::vector<std::string> muxers) {
  TlsConfig cfg;
  cfg.muxers = std::move(muxers);
  return cfg;
}

std::shared_ptr<const TlsIdentity> Identity(const Bytes& key, TlsIdentityOptions opts = {}) {
  auto id = TlsIdentity::New(key, opts);
  EXPECT_TRUE(id.ok()) << id.error().Message();
  return *id;
}

// Both handshakes over an in-memory pipe, each on its own thread. The raw
// pipe ends stay reachable for tests that cut or corrupt the wire.
struct Pair {
  // Both point into connections that the results own, so use them only after that side's handshake
  // succeeded: a failed SecureTls destroys its raw end.
  Conn* clientRaw = nullptr;
  Conn* serverRaw = nullptr;
  util::Result<TlsSecureResult> client = util::Error::New("not run");
  util::Result<TlsSecureResult> server = util::Error::New("not run");

  Pair(const TlsIdentity& clientId, const TlsIdentity& serverId, TlsConfig clientCfg,
       TlsConfig serverCfg = {}) {
    auto [a, b] = NewPipeConnPair();
    clientRaw = a.get();
    serverRaw = b.get();
    clientCfg.initiator = true;
    serverCfg.initiator = false;
    // Each side waits for the other's messages, so the two must run at once. The captured
    // references stay valid because srv.get() waits for the thread before the constructor returns.
    auto srv = std::async(std::launch::async, [&, b = std::move(b)]() mutable {
      return SecureTls(TestDeadline(), std::move(b), serverId, serverCfg);
    });
    client = SecureTls(TestDeadline(), std::move(a), clientId, clientCfg);
    server = srv.get();
  }
};

TEST(TlsConn, HandshakeProvesBothPeersChoosesYamuxAndCarriesData) {
  Bytes ck = Key(1), sk = Key(2);
  // The identities are temporaries, gone after this statement. The connections live on because an
  // SSL object holds its own reference to the context.
  Pair p(*Identity(ck), *Identity(sk), Expect(IdOf(sk)));
  ASSERT_TRUE(p.client.ok()) << p.client.error().Message();
  ASSERT_TRUE(p.server.ok()) << p.server.error().Message();
  EXPECT_EQ(p.client->remotePeer, IdOf(sk));
  EXPECT_EQ(p.server->remotePeer, IdOf(ck));
  EXPECT_EQ(p.server->remoteKey.data, Ed25519PublicFromPrivate(ck));
  EXPECT_EQ(p.client->muxer, std::optional<std::string>("/yamux/1.0.0"));
  EXPECT_EQ(p.server->muxer, std::optional<std::string>("/yamux/1.0.0"));

  // 4 MiB each way at once: records split and reassembled, reads and
  // writes of one connection on different threads.
  Bytes payload(4 << 20);
  // The pattern repeats every 251 bytes, and a full record of 16384 bytes leaves 69 over, so a
  // lost or doubled record shifts the bytes and the comparison fails.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 % 251);
  auto& c = *p.client->conn;
  auto& s = *p.server->conn;
  auto echo = std::async(std::launch::async, [&] {
    Bytes got(payload.size());
    EXPECT_TRUE(ReadExactly(TestDeadline(), s, got).ok());
    EXPECT_TRUE(s.Write(TestDeadline(), got).ok());
  });
  // Started before the large Write below, so the client can read and write at the same time and
  // the echo is taken off the pipe as it arrives.
  auto reader = std::async(std::launch::async, [&] {
    Bytes back(payload.size());
    EXPECT_TRUE(ReadExactly(TestDeadline(), c, back).ok());
    return back;
  });
  ASSERT_TRUE(c.Write(TestDeadline(), payload).ok());
  echo.get();
  EXPECT_EQ(reader.get(), payload);

  // Close sends close_notify: a clean end for the peer, whose next reads
  // keep saying so.
  c.Close();
  Bytes one(1);
  // The second round gets the stored readErr_ without touching the connection.
  for (int i = 0; i < 2; ++i) {
    auto n = s.Read(TestDeadline(), one);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(util::Is(n.error(), ErrEndOfStream)) << n.error().Message();
  }
  EXPECT_FALSE(c.Write(TestDeadline(), one).ok());
}

TEST(TlsConn, AlpnFallsBackToMultistreamWhenNoMuxerIsShared) {
  Bytes ck = Key(1), sk = Key(2);
  // The client offers /yamux/1.0.0 and then libp2p, while the server accepts /mplex/6.7.0 and
  // libp2p, so the first match is libp2p.
  Pair p(*Identity(ck), *Identity(sk), Muxers({"/yamux/1.0.0"}), Muxers({"/mplex/6.7.0"}));
  ASSERT_TRUE(p.client.ok()) << p.client.error().Message();
  ASSERT_TRUE(p.server.ok()) << p.server.error().Message();
  EXPECT_FALSE(p.client->muxer.has_value());  // "libp2p" was agreed
  EXPECT_FALSE(p.server->muxer.has_value());
}

TEST(TlsConn, WrongExpectedPeerFailsBothSides) {
  Bytes ck = Key(1), sk = Key(2);
  // The server's certificate is valid and proves key 2, so it is the comparison with key 3 that
  // fails.
  Pair p(*Identity(ck), *Identity(sk), Expect(IdOf(Key(3))));
  ASSERT_FALSE(p.client.ok());
  EXPECT_TRUE(util::Is(p.client.error(), ErrPeerIdMismatch)) << p.client.error().Message();
  // The server learns from the alert.
  ASSERT_FALSE(p.server.ok());
  EXPECT_TRUE(util::Is(p.server.error(), ErrTlsHandshake)) << p.server.error().Message();
}

TEST(TlsConn, BadCertificatesAreRefusedByEitherSide) {
  struct Case {
    const char* name;
    TlsIdentityOptions opts;
  };
  auto with = [](auto f) {
    TlsIdentityOptions o;
    f(o);
    return o;
  };
  const Case cases[] = {
      {"expired", with([](auto& o) { o.cert.notBefore = -2h, o.cert.notAfter = -1h; })},
      {"two certificates", with([](auto& o) { o.extraCertificate = true; })},
      {"no extension", with([](auto& o) { o.cert.omitExtension = true; })},
      {"bad self-signature", with([](auto& o) { o.cert.badSelfSignature = true; })},
  };
  Bytes good = Key(1), bad = Key(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One identity serves both handshakes below, first as the server and then as the client.
    auto badId = Identity(bad, c.opts);
    // A bad server: the client refuses it.
    {
      Pair p(*Identity(good), *badId, {});
      ASSERT_FALSE(p.client.ok());
      EXPECT_TRUE(util::Is(p.client.error(), tls::ErrBadCertificate)) << p.client.error().Message();
      EXPECT_FALSE(p.server.ok());
    }
    // A bad client: the server refuses it; the client, done before the
    // server's check, finds out on its first read.
    {
      Pair p(*badId, *Identity(good), {});
      ASSERT_FALSE(p.server.ok());
      EXPECT_TRUE(util::Is(p.server.error(), tls::ErrBadCertificate)) << p.server.error().Message();
      if (p.client.ok()) {
        Bytes buf(16);
        EXPECT_FALSE(p.client->conn->Read(TestDeadline(), buf).ok());
      }
    }
  }
}

TEST(TlsConn, RawEndIsCleanBetweenRecordsAndTruncationInsideOne) {
  for (bool cutRecord : {false, true}) {
    SCOPED_TRACE(cutRecord ? "inside a record" : "between records");
    Pair p(*Identity(Key(1)), *Identity(Key(2)), {});
    ASSERT_TRUE(p.client.ok() && p.server.ok());
    ASSERT_TRUE(p.client->conn->Write(TestDeadline(), AsBytes("hello")).ok());
    // The start of an application data record, and no more.
    if (cutRecord) {
      // Goes straight to the raw pipe, past the TLS layer. A record header has 5 bytes and these
      // are 4, so the server is left in the middle of it.
      ASSERT_TRUE(p.clientRaw->Write(TestDeadline(), Bytes{0x17, 0x03, 0x03, 0x00}).ok());
    }
    p.clientRaw->Close();  // no close_notify
    Bytes buf(16);
    // The "hello" record is complete, so it must be delivered before the end is reported, whether
    // or not a cut record follows it.
    auto n = p.server->conn->Read(TestDeadline(), buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(AsString(ByteView(buf).first(*n)), "hello");
    n = p.server->conn->Read(TestDeadline(), buf);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(util::Is(n.error(), cutRecord ? ErrUnexpectedEof : ErrEndOfStream))
        << n.error().Message();
  }
}

TEST(TlsConn, GarbageOrSilenceInsteadOfAHandshakeFailsWithinTheDeadline) {
  auto id = Identity(Key(2));
  {
    auto [a, b] = NewPipeConnPair();
    // Looks like a handshake record header, then noise.
    Bytes junk{0x16, 0x03, 0x01, 0x00, 0x20};
    // The header announces 0x20 = 32 bytes and 64 - 5 = 59 follow, so OpenSSL has a whole record
    // to reject and need not wait for more.
    junk.resize(64, 0xee);
    ASSERT_TRUE(a->Write(TestDeadline(), junk).ok());
    auto r = SecureTls(TestDeadline(), std::move(b), *id, {});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(util::Is(r.error(), ErrTlsHandshake)) << r.error().Message();
  }
  {
    auto [a, b] = NewPipeConnPair();
    // The other end stays open in a and says nothing, so it is the 200 ms context that ends the
    // wait, and its error must remain the cause.
    auto r = SecureTls(TestDeadline(200ms), std::move(b), *id, {});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(util::Is(r.error(), util::ErrDeadlineExceeded)) << r.error().Message();
  }
}

}  // namespace
}  // namespace lodestash::p2p
