// Hole punching on loopback: A reaches B through relay R, then both punch a
// direct connection (here both could dial each other anyway, so what is
// tested is the exchange, the timing of the dials and the upgrade roles).
#include <gtest/gtest.h>

#include "p2p/core/length_prefixed.h"
#include "p2p/dcutr/hole_puncher.h"
#include "p2p/testing/relay_net.h"
#include "util/testing/deadline.h"

namespace lodestash::p2p::dcutr {
namespace {

using testing::InfoOf;
using testing::RelayNet;
using util::testing::EventRecorder;
using util::testing::TestDeadline;

struct Direct {
  PeerId peer;
  Multiaddr addr;
};

StreamOptions OnRelay() {
  StreamOptions o;
  o.allowLimited = true;
  o.noDial = true;
  return o;
}

bool Logged(const testing::LogLines& log, const std::string& part) {
  return log.WaitFor([&](const auto& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  });
}

TEST(HolePunch, RelayedConnectionIsUpgradedAndStaysUsable) {
  EventRecorder<Direct> directA, directB;  // outlive the hosts' callbacks
  RelayNet net(110);
  auto hpA =
      HolePuncher::Attach(*net.a, {}, net.logA.Sink(), [&](const PeerId& p, const Multiaddr& a) {
        directA.Push({p, a});
      });
  auto hpB =
      HolePuncher::Attach(*net.b, {}, net.logB.Sink(), [&](const PeerId& p, const Multiaddr& a) {
        directB.Push({p, a});
      });
  // B answers one line per line, for as long as the stream lasts.
  net.b->SetStreamHandler("/lines", [](const util::Context& ctx, StreamPtr s) {
    uint8_t buf[64];
    for (;;) {
      auto n = s->Read(ctx, buf);
      if (!n || !s->Write(ctx, ByteView(buf, *n))) break;
    }
    s->Close();
  });
  ASSERT_TRUE(net.WaitReserved());
  ASSERT_TRUE(net.a->Connect(TestDeadline(), net.CircuitInfoOfB()).ok());
  // A stream on the relayed connection, opened before any punch.
  auto s = net.a->NewStream(TestDeadline(), net.b->ID(), "/lines", OnRelay());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE((*s)->ConnStat().relayed);

  ASSERT_TRUE(directB.WaitFor([](const auto& v) { return !v.empty(); }))
      << ::testing::PrintToString(net.logB.lines);
  ASSERT_TRUE(directA.WaitFor([](const auto& v) { return !v.empty(); }))
      << ::testing::PrintToString(net.logA.lines);
  EXPECT_EQ(directB.All()[0].peer, net.a->ID());
  EXPECT_EQ(directA.All()[0].peer, net.b->ID());
  // Each side dialled from its listening port: the punched connection joins
  // the two listen addresses.
  EXPECT_EQ(directA.All()[0].addr, net.b->addrManager().ListenAddrs()[0]);
  EXPECT_EQ(directB.All()[0].addr, net.a->addrManager().ListenAddrs()[0]);
  for (Host* h : {net.a.get(), net.b.get()}) {
    bool punched = false;
    for (const auto& c : h->Peers()) punched |= c.kind == ConnKind::HolePunched;
    EXPECT_TRUE(punched);
  }

  // New streams take the direct connection; the relayed stream still works.
  auto d = net.a->NewStream(TestDeadline(), net.b->ID(), "/lines");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_FALSE((*d)->ConnStat().relayed);
  for (StreamPtr st : {*s, *d}) {
    ASSERT_TRUE(st->Write(TestDeadline(), AsBytes("ping")).ok());
    uint8_t back[4];
    ASSERT_TRUE(ReadFull(TestDeadline(), *st, back).ok());
    EXPECT_EQ(AsString(ByteView(back, 4)), "ping");
    st->Close();
  }
}

// A's side (the dialler through the relay) refuses what a peer may send it:
// malformed or out-of-order messages, and punches outside a relayed
// connection. Each is logged; nothing is dialled.
TEST(HolePunch, BadMessagesAreRefused) {
  EventRecorder<PeerEvent> evB;
  RelayNet net(120);
  net.b->SubscribePeerEvents([&](const PeerEvent& e) { evB.Push(e); });
  auto hpA = HolePuncher::Attach(*net.a, {}, net.logA.Sink());
  ASSERT_TRUE(net.WaitReserved());
  ASSERT_TRUE(net.a->Connect(TestDeadline(), net.CircuitInfoOfB()).ok());
  // B has its end of the relayed connection once its handshake is through.
  ASSERT_TRUE(evB.WaitFor([&](const std::vector<PeerEvent>& v) {
    return std::any_of(v.begin(), v.end(), [&](const PeerEvent& e) {
      return e.kind == PeerEvent::Kind::Connected && e.peer == net.a->ID();
    });
  }));
  auto connect = EncodeHolePunch({HolePunch::Type::Connect, net.b->Addrs()});
  struct Case {
    const char* name;
    std::vector<Bytes> msgs;
    const char* logged;
  } cases[] = {
      {"garbage", {Bytes{0xff, 0x00, 0x13}}, "dcutr: bad CONNECT from"},
      {"unknown type", {Bytes{0x08, 0x07}}, "dcutr: bad CONNECT from"},
      {"SYNC first", {EncodeHolePunch({HolePunch::Type::Sync, {}})}, "dcutr: bad CONNECT from"},
      {"CONNECT twice", {connect, connect}, "dcutr: bad SYNC from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = net.logA.CountPrefix(c.logged);
    auto d = TestDeadline();
    auto s = net.b->NewStream(d, net.a->ID(), kProtocol, OnRelay());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    for (const auto& m : c.msgs) ASSERT_TRUE(WriteLengthPrefixed(d, **s, m).ok());
    EXPECT_TRUE(net.logA.WaitFor([&](const auto& lines) {
      return testing::LogLines::CountPrefixIn(lines, c.logged) > before;
    })) << ::testing::PrintToString(net.logA.lines);
    // A reset the stream: B's reads end.
    uint8_t buf[256];
    while ((*s)->Read(d, buf).ok()) {
    }
  }
  // Over a direct connection there is nothing to punch.
  ConnectOptions direct0;
  direct0.forceDirect = true;
  ASSERT_TRUE(net.b->Connect(TestDeadline(), InfoOf(*net.a), direct0).ok());
  StreamOptions direct;
  direct.noDial = true;
  auto s = net.b->NewStream(TestDeadline(), net.a->ID(), kProtocol, direct);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE(WriteLengthPrefixed(TestDeadline(), **s, connect).ok());
  EXPECT_TRUE(Logged(net.logA, "outside our relayed connection"));
  for (const auto& c : net.a->Peers()) EXPECT_NE(c.kind, ConnKind::HolePunched);
}

}  // namespace
}  // namespace lodestash::p2p::dcutr
