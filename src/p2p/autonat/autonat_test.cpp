// AutoNAT between real hosts on loopback. Private addresses are allowed
// here (everything is 127.x), which leaves every other rule in force: only
// the requester's observed IP is ever dialled.
#include <gtest/gtest.h>

#include "p2p/autonat/autonat_client.h"
#include "p2p/autonat/autonat_server.h"
#include "p2p/core/length_prefixed.h"
#include "p2p/testing/local_host.h"
#include "p2p/testing/log_lines.h"
#include "util/testing/deadline.h"
#include "util/testing/event_recorder.h"

namespace lodestash::p2p {
namespace {

using namespace std::chrono_literals;
using testing::InfoOf;
using testing::LocalHost;
using testing::LocalHostOptions;
using testing::LogLines;
using util::testing::EventRecorder;
using util::testing::TestDeadline;

struct RecordingSwitch : RelayServiceSwitch {
  EventRecorder<bool> calls;
  void SetRelayService(bool enabled) override { calls.Push(enabled); }
};

std::shared_ptr<DialBacker> Dialer() { return std::shared_ptr<DialBacker>(*TcpDialBacker::New()); }

AutoNATServerOptions ServerOpts(util::Log log = {}) {
  AutoNATServerOptions o;
  o.allowPrivateAddrs = true;
  o.log = std::move(log);
  // Requests here follow each other at once: the previous one's handler
  // may not have returned yet.
  o.maxInFlightPerPeer = 8;
  return o;
}

// A client that probes only when asked (Probe), or at once with `loop`.
AutoNATClientOptions ClientOpts(bool loop, std::function<std::vector<Multiaddr>()> addrs = {}) {
  AutoNATClientOptions o;
  o.allowPrivateAddrs = true;
  o.bootDelay = loop ? 0s : 1h;
  o.newPeerDelay = loop ? 0s : 1h;
  o.addrs = std::move(addrs);
  return o;
}

TEST(AutoNAT, ReachableHostBecomesPublicAndUnreachableOnePrivate) {
  auto server = LocalHost(1);
  auto srv = AutoNATServer::Start(*server, Dialer(), ServerOpts());

  // Reachable: its listen address is dialled back.
  auto a = LocalHost(2);
  RecordingSwitch relayA;
  auto optsA = ClientOpts(true);
  optsA.relayService = &relayA;
  auto clientA = AutoNATClient::Start(*a, optsA);
  EventRecorder<Reachability> seenA;
  clientA->Subscribe([&](Reachability r) { seenA.Push(r); });
  ASSERT_TRUE(a->Connect(TestDeadline(), InfoOf(*server)).ok());
  ASSERT_TRUE(seenA.WaitFor([](const auto& v) { return !v.empty(); }));
  EXPECT_EQ(seenA.All()[0], Reachability::Public);
  EXPECT_EQ(clientA->Status(), Reachability::Public);
  EXPECT_EQ(a->LocalReachability(), Reachability::Public);
  ASSERT_TRUE(relayA.calls.WaitFor([](const auto& v) { return !v.empty(); }));
  EXPECT_TRUE(relayA.calls.All()[0]);

  // Unreachable: it names an address where nothing listens, and it listens
  // on 127.0.0.3 while its dials leave from 127.0.0.1 at its port, so its
  // observed address answers nothing either, as behind a NAT.
  HostOptions bo = LocalHostOptions(3);
  bo.listenIp = "127.0.0.3";
  auto b = LocalHost(std::move(bo));
  RecordingSwitch relayB;
  auto optsB = ClientOpts(
      true, [] { return std::vector<Multiaddr>{*Multiaddr::Parse("/ip4/127.0.0.1/tcp/1")}; });
  optsB.relayService = &relayB;
  auto clientB = AutoNATClient::Start(*b, optsB);
  ASSERT_TRUE(b->Connect(TestDeadline(), InfoOf(*server)).ok());
  ASSERT_TRUE(relayB.calls.WaitFor([](const auto& v) { return !v.empty(); }));
  EXPECT_FALSE(relayB.calls.All()[0]);
  EXPECT_EQ(clientB->Status(), Reachability::Private);
  EXPECT_EQ(b->LocalReachability(), Reachability::Private);
  clientA->Close();
  clientB->Close();
}

TEST(AutoNAT, ThirdPartyAddressesAreNeverDialled) {
  auto server = LocalHost(1);
  auto srv = AutoNATServer::Start(*server, Dialer(), ServerOpts());
  // The victim listens on another loopback IP; the requester names it.
  HostOptions vo = LocalHostOptions(4);
  vo.listenIp = "127.0.0.2";
  auto victim = LocalHost(std::move(vo));
  EventRecorder<PeerEvent> victimEvents;
  victim->SubscribePeerEvents([&](const PeerEvent& e) { victimEvents.Push(e); });

  // Its observed address (127.0.0.1 at its port) answers nothing: it
  // listens on 127.0.0.3.
  HostOptions ro = LocalHostOptions(2);
  ro.listenIp = "127.0.0.3";
  auto requester = LocalHost(std::move(ro));
  auto client =
      AutoNATClient::Start(*requester, ClientOpts(false, [&] { return victim->Addrs(); }));
  ASSERT_TRUE(requester->Connect(TestDeadline(), InfoOf(*server)).ok());
  // Only 127.0.0.1 (the requester's IP) at the victim's port is dialled,
  // where nobody listens: a dial error, and the victim saw nobody.
  auto r = client->Probe(TestDeadline(), server->ID());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, Reachability::Private);
  EXPECT_TRUE(victimEvents.All().empty());
  client->Close();
}

TEST(AutoNAT, RateLimitsPerPeerAndInTotal) {
  auto server = LocalHost(1);
  auto opts = ServerOpts();
  opts.maxPerPeer = 2;
  opts.maxTotal = 3;
  util::Clock::time_point now = util::Clock::now();
  std::mutex clockMu;
  opts.now = [&] {
    std::lock_guard lock(clockMu);
    return now;
  };
  auto srv = AutoNATServer::Start(*server, Dialer(), opts);
  auto a = LocalHost(2), b = LocalHost(3);
  auto ca = AutoNATClient::Start(*a, ClientOpts(false));
  auto cb = AutoNATClient::Start(*b, ClientOpts(false));
  ASSERT_TRUE(a->Connect(TestDeadline(), InfoOf(*server)).ok());
  ASSERT_TRUE(b->Connect(TestDeadline(), InfoOf(*server)).ok());

  auto refused = [](const util::Result<Reachability>& r) {
    return !r.ok() && util::Is(r.error(), ErrAutoNATRefused);
  };
  EXPECT_EQ(*ca->Probe(TestDeadline(), server->ID()), Reachability::Public);
  EXPECT_EQ(*ca->Probe(TestDeadline(), server->ID()), Reachability::Public);
  EXPECT_TRUE(refused(ca->Probe(TestDeadline(), server->ID())));  // a's two are used
  EXPECT_EQ(*cb->Probe(TestDeadline(), server->ID()), Reachability::Public);
  EXPECT_TRUE(refused(cb->Probe(TestDeadline(), server->ID())));  // three in all
  {
    std::lock_guard lock(clockMu);
    now += opts.window;
  }
  EXPECT_EQ(*cb->Probe(TestDeadline(), server->ID()), Reachability::Public);

  // A server that is itself private refuses everyone.
  server->SetLocalReachability(Reachability::Private);
  EXPECT_TRUE(refused(cb->Probe(TestDeadline(), server->ID())));
  ca->Close();
  cb->Close();
}

TEST(AutoNAT, MalformedRequestsAreAnsweredOrResetAndTheServerGoesOn) {
  LogLines log;
  auto server = LocalHost(1);
  auto opts = ServerOpts(log.Sink());
  opts.requestTimeout = 300ms;  // for the silent requester below
  auto srv = AutoNATServer::Start(*server, Dialer(), opts);
  auto peer = LocalHost(2);
  ASSERT_TRUE(peer->Connect(TestDeadline(), InfoOf(*server)).ok());

  // Each request on its own stream; the answer's status, or nullopt when the
  // server resets the stream.
  auto ask = [&](const Bytes& frame) -> std::optional<AutoNATStatus> {
    auto ctx = TestDeadline();
    auto s = peer->NewStream(ctx, server->ID(), kAutoNATProtocol);
    if (!s.ok()) return std::nullopt;
    if (!(*s)->Write(ctx, frame).ok()) return std::nullopt;
    (void)(*s)->CloseWrite();
    auto msg = ReadLengthPrefixed(ctx, **s, kAutoNATMaxMessage);
    if (!msg.ok() || !*msg) return std::nullopt;
    auto m = DecodeAutoNATMessage(**msg);
    if (!m.ok() || !m->response) return std::nullopt;
    return m->response->status;
  };
  auto lp = [](const Bytes& body) {
    Bytes out{static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // Garbage, a response instead of a dial, a dial naming another peer.
  EXPECT_EQ(ask(lp(Bytes{0xff, 0xff, 0xff})), AutoNATStatus::BadRequest);
  EXPECT_EQ(ask(lp(EncodeAutoNATResponse({AutoNATStatus::Ok, "", std::nullopt}))),
            AutoNATStatus::BadRequest);
  EXPECT_EQ(ask(lp(EncodeAutoNATDial(server->ID(), {}))), AutoNATStatus::BadRequest);
  // Over the size limit (announced as 1 MiB), cut short, and silent.
  EXPECT_EQ(ask(Bytes{0x80, 0x80, 0x40}), std::nullopt);
  EXPECT_EQ(ask(Bytes{0x10, 0x08}), std::nullopt);
  {
    auto s = peer->NewStream(TestDeadline(), server->ID(), kAutoNATProtocol);
    ASSERT_TRUE(s.ok());
    Bytes buf(1);
    auto n = (*s)->Read(TestDeadline(), buf);
    EXPECT_FALSE(n.ok());  // reset after the idle timeout
  }
  EXPECT_TRUE(log.WaitPrefix("autonat: bad request from"));

  // An honest request is still served.
  auto client = AutoNATClient::Start(*peer, ClientOpts(false));
  EXPECT_EQ(*client->Probe(TestDeadline(), server->ID()), Reachability::Public);
  client->Close();
}

}  // namespace
}  // namespace lodestash::p2p
