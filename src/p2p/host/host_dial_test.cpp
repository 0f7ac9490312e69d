// Dialling on loopback: parallel attempts with staggered starts, and the
// roles a hole punch fixes.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "p2p/host/host.h"
#include "p2p/testing/local_host.h"
#include "p2p/transport/tcp_transport.h"
#include "util/testing/deadline.h"
#include "util/testing/event_recorder.h"

namespace lodestash::p2p {
namespace {

using namespace std::chrono_literals;
using testing::InfoOf;
using testing::LocalHost;
using testing::LocalHostOptions;
using util::testing::TestDeadline;

// A TCP listener that accepts connections and never answers: a dial to it
// hangs in its handshake until the dialler gives up. Records when the
// dialler closed its end.
class BlackHole {
 public:
  BlackHole() {
    listener_ = std::move(*TcpListener::Listen(*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")));
    thread_ = std::thread([this] {
      auto c = listener_->Accept(util::Context::Background());
      if (!c) return;
      events.Push("accepted");
      uint8_t buf[256];
      while ((*c)->Read(util::Context::Background(), buf).ok()) {
      }
      events.Push("closed by the dialler");
    });
  }
  ~BlackHole() {
    listener_->Close();
    thread_.join();
  }
  Multiaddr Addr() const { return listener_->Addr(); }
  util::testing::EventRecorder<std::string> events;

 private:
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
};

bool Has(const util::testing::EventRecorder<std::string>& r, const std::string& what) {
  return r.WaitFor([&](const std::vector<std::string>& v) {
    return std::find(v.begin(), v.end(), what) != v.end();
  });
}

// The first address never completes its handshake. A dial that tried the
// addresses in turn under one budget would hang on it for good (the budget
// and the upgrade deadline are far away); the second attempt starts after
// the stagger and wins, and the hanging one is closed.
TEST(HostDial, BlackHoledAddressDoesNotHoldTheDial) {
  BlackHole hole;
  auto a = LocalHost(40);
  HostOptions o = LocalHostOptions(41);
  o.dialTimeout = 10 * util::testing::kWaitLimit;
  o.dialAttemptTimeout = 10 * util::testing::kWaitLimit;
  o.limits.upgradeTimeout = 10 * util::testing::kWaitLimit;
  o.dialStagger = 20ms;
  auto b = LocalHost(std::move(o));
  AddrInfo info{a->ID(), {hole.Addr()}};
  for (const auto& addr : a->Addrs()) info.addrs.push_back(addr);
  auto st = b->Connect(TestDeadline(), info);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(Has(hole.events, "accepted"));
  EXPECT_TRUE(Has(hole.events, "closed by the dialler"));
  auto peers = b->Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].remoteAddr, a->Addrs()[0].ToString());
  EXPECT_EQ(peers[0].kind, ConnKind::Direct);
}

// A dial that hangs on its addresses ends as soon as a direct connection to
// the peer comes up another way (here the peer dials us).
TEST(HostDial, EndsWhenTheConnectionComesTheOtherWay) {
  BlackHole hole;
  HostOptions o = LocalHostOptions(44);
  o.dialTimeout = 10 * util::testing::kWaitLimit;
  o.dialAttemptTimeout = 10 * util::testing::kWaitLimit;
  o.limits.upgradeTimeout = 10 * util::testing::kWaitLimit;
  auto a = LocalHost(std::move(o));
  auto b = LocalHost(45);
  auto dial = std::async(std::launch::async, [&] {
    return a->Connect(TestDeadline(), AddrInfo{b->ID(), {hole.Addr()}});
  });
  ASSERT_TRUE(Has(hole.events, "accepted"));
  ASSERT_TRUE(b->Connect(TestDeadline(), InfoOf(*a)).ok());
  ASSERT_EQ(dial.wait_for(util::testing::kWaitLimit), std::future_status::ready);
  auto st = dial.get();
  EXPECT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(Has(hole.events, "closed by the dialler"));
}

// A hole punch fixes the upgrade roles instead of who dialled. Here only one
// side punches and the other accepts on its listener as usual (the
// responder), so the punch works when the puncher takes the initiator's
// role, and fails (two responders wait for each other) when it takes the
// responder's.
TEST(HostDial, HolePunchRoles) {
  util::testing::EventRecorder<PeerEvent> eventsA;  // outlives the hosts' callbacks
  HostOptions oa = LocalHostOptions(42);
  oa.limits.upgradeTimeout = 300ms;
  auto a = LocalHost(std::move(oa));
  HostOptions ob = LocalHostOptions(43);
  ob.limits.upgradeTimeout = 300ms;
  auto b = LocalHost(std::move(ob));
  a->SubscribePeerEvents([&](const PeerEvent& e) { eventsA.Push(e); });
  a->SetStreamHandler("/hi", [](const util::Context& ctx, StreamPtr s) {
    (void)s->Write(ctx, AsBytes("hi"));
    s->Close();
  });

  ConnectOptions asResponder;
  asResponder.holePunchInitiator = false;
  EXPECT_FALSE(b->Connect(TestDeadline(), InfoOf(*a), asResponder).ok());
  EXPECT_EQ(b->ConnectednessTo(a->ID()), Connectedness::NotConnected);

  ConnectOptions asInitiator;
  asInitiator.holePunchInitiator = true;
  auto st = b->Connect(TestDeadline(), InfoOf(*a), asInitiator);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto peers = b->Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].kind, ConnKind::HolePunched);
  EXPECT_TRUE(peers[0].outbound);
  // It left from b's listening port, so a sees b's listen address.
  auto connected = [](const PeerEvent& e) { return e.kind == PeerEvent::Kind::Connected; };
  ASSERT_TRUE(eventsA.WaitFor(
      [&](const std::vector<PeerEvent>& v) { return std::any_of(v.begin(), v.end(), connected); }));
  auto all = eventsA.All();
  auto fromA = *std::find_if(all.begin(), all.end(), connected);
  EXPECT_EQ(fromA.remoteAddr, b->Addrs()[0].ToString());
  EXPECT_EQ(fromA.connKind, ConnKind::Direct);
  EXPECT_FALSE(fromA.outbound);
  auto s = b->NewStream(TestDeadline(), a->ID(), "/hi");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto got = ReadToEnd(TestDeadline(), **s, 16);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(AsString(*got), "hi");
}

// The address a hole punch reached is a NAT mapping, not an address to dial
// later: it is not kept for the peer, while an address dialled the ordinary
// way is. (a listens on every interface, so 127.0.0.2 reaches it at an
// address it never names itself.)
TEST(HostDial, PunchedAddressIsNotKeptForLaterDials) {
  HostOptions oa = LocalHostOptions(44);
  oa.listenIp = "0.0.0.0";
  auto a = LocalHost(std::move(oa));
  auto port = a->Addrs().front().TcpPort();
  ASSERT_TRUE(port);
  auto punched = Multiaddr::Parse(fmt::format("/ip4/127.0.0.2/tcp/{}", *port));
  auto dialled = Multiaddr::Parse(fmt::format("/ip4/127.0.0.3/tcp/{}", *port));
  ASSERT_TRUE(punched.ok() && dialled.ok());
  auto knows = [](Host& h, const PeerId& p, const Multiaddr& addr) {
    auto addrs = h.peerstore().Addrs(p);
    return std::find(addrs.begin(), addrs.end(), addr) != addrs.end();
  };

  auto b = LocalHost(45);
  util::testing::EventRecorder<PeerEvent> eventsB;
  b->SubscribePeerEvents([&](const PeerEvent& e) { eventsB.Push(e); });
  ConnectOptions punch;
  punch.holePunchInitiator = true;
  ASSERT_TRUE(b->Connect(TestDeadline(), AddrInfo{a->ID(), {*punched}}, punch).ok());
  // Identify has run, so every address b will learn of a is in.
  ASSERT_TRUE(eventsB.WaitFor([](const std::vector<PeerEvent>& v) {
    return std::any_of(v.begin(), v.end(),
                       [](const PeerEvent& e) { return e.kind == PeerEvent::Kind::Identified; });
  }));
  EXPECT_FALSE(knows(*b, a->ID(), *punched));

  auto c = LocalHost(46);
  ASSERT_TRUE(c->Connect(TestDeadline(), AddrInfo{a->ID(), {*dialled}}).ok());
  EXPECT_TRUE(knows(*c, a->ID(), *dialled));
}

}  // namespace
}  // namespace lodestash::p2p
