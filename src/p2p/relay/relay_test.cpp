// Circuit relay v2 on loopback: A reaches B through R with real hosts.
#include <gtest/gtest.h>

#include "p2p/core/length_prefixed.h"
#include "p2p/relay/relay.h"
#include "p2p/testing/relay_net.h"
#include "util/testing/deadline.h"
#include "util/testing/eventually.h"

namespace lodestash::p2p::relay {
namespace {

using namespace std::chrono_literals;
using testing::HostKey;
using testing::InfoOf;
using testing::LocalHost;
using testing::LocalHostOptions;
using testing::LogLines;
using testing::RelayNet;
using testing::RelayNetOptions;
using util::testing::EventRecorder;
using util::testing::TestDeadline;

// The echo starts only after the sender has closed its writing half, because the whole input is
// read first. A read that fails ends in a reset, so the caller gets an error and not an empty or
// partial reply.
void Echo(const util::Context& ctx, StreamPtr s) {
  auto all = ReadToEnd(ctx, *s, 1 << 20);
  if (!all.ok()) return s->Reset();
  (void)s->Write(ctx, *all);
  s->Close();
}

// One deadline covers every step, and the first step that fails supplies the returned error.
util::Result<std::string> Roundtrip(Host& from, const PeerId& to, const std::string& msg,
                                    StreamOptions o) {
  auto d = TestDeadline();
  LS_TRY(auto s, from.NewStream(d, to, "/echo", o));
  LS_TRY_STATUS(s->Write(d, AsBytes(msg)));
  // Echo reads to the end of its input, so without this half-close both sides would wait for each
  // other until the deadline.
  LS_TRY_STATUS(s->CloseWrite());
  LS_TRY(auto back, ReadToEnd(d, *s, 1 << 20));
  return std::string(AsString(back));
}

// The predicate is run on the whole list of recorded events, so an event that came before the call
// counts just like one that is still on its way.
bool HasEvent(const EventRecorder<PeerEvent>& r, PeerEvent::Kind kind,
              const std::function<bool(const PeerEvent&)>& match) {
  return r.WaitFor([&](const std::vector<PeerEvent>& v) {
    return std::any_of(v.begin(), v.end(),
                       [&](const PeerEvent& e) { return e.kind == kind && match(e); });
  });
}

StreamOptions AllowLimited() {
  StreamOptions o;
  o.allowLimited = true;
  return o;
}

TEST(Relay, ReachesAReservedPeerOverALimitedConnection) {
  // Declared before the net so that they are destroyed after it: the subscribed callbacks hold
  // references to them.
  EventRecorder<PeerEvent> evA, evB;
  RelayNet net(50);
  net.a->SubscribePeerEvents([&](const PeerEvent& e) { evA.Push(e); });
  net.b->SubscribePeerEvents([&](const PeerEvent& e) { evB.Push(e); });
  net.b->SetStreamHandler("/echo", Echo);
  // Everything below needs the reservation: without one B has no circuit address, and at(0) on the
  // empty list would throw.
  ASSERT_TRUE(net.WaitReserved()) << ::testing::PrintToString(net.logB.lines);
  // B advertises its circuit address.
  auto circuit = net.ba.reservations->Addrs().at(0);
  EXPECT_EQ(circuit.ToString(),
            net.r->Addrs()[0].ToString() + "/p2p/" + net.r->ID().ToString() + "/p2p-circuit");
  // Being in the reservation list is not enough; the address must also be among those the host
  // gives out as its own.
  auto bAddrs = net.b->Addrs();
  EXPECT_NE(std::find(bAddrs.begin(), bAddrs.end(), circuit), bAddrs.end());
  EXPECT_EQ(net.ra.service->NumReservations(), 1u);

  auto st = net.a->Connect(TestDeadline(), net.CircuitInfoOfB());
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto peers = net.a->Peers();
  // Dialling the circuit also connects A to R, so B's entry has to be looked up by its id.
  auto toB = std::find_if(peers.begin(), peers.end(),
                          [&](const PeerConnInfo& p) { return p.peer == net.b->ID(); });
  ASSERT_NE(toB, peers.end());
  EXPECT_EQ(toB->kind, ConnKind::Relayed);
  EXPECT_TRUE(toB->limited);
  EXPECT_EQ(net.a->ConnectednessTo(net.b->ID()), Connectedness::Limited);
  // B sees the same connection from the accepting end, hence inbound. Its event may come after A's
  // Connect has returned, so it is waited for.
  EXPECT_TRUE(HasEvent(evB, PeerEvent::Kind::Connected, [&](const PeerEvent& e) {
    return e.peer == net.a->ID() && e.connKind == ConnKind::Relayed && e.limited && !e.outbound;
  }));

  // Small control traffic may ride the relay when the opener says so...
  auto r = Roundtrip(*net.a, net.b->ID(), "hello", AllowLimited());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "hello");
  // ...anything else never does: without a dial it is refused,
  StreamOptions noDial;
  noDial.noDial = true;
  // A still has its limited connection to B here, and these options neither accept it nor permit a
  // new one. The error must therefore name the limited connection as the reason.
  auto refused = net.a->NewStream(TestDeadline(), net.b->ID(), "/echo", noDial);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrLimitedConn)) << refused.error().Message();
  // and with one it gets a direct connection (B is reachable here; identify
  // over the relayed connection told A its addresses).
  ASSERT_TRUE(HasEvent(evA, PeerEvent::Kind::Identified,
                       [&](const PeerEvent& e) { return e.peer == net.b->ID(); }));
  // Default options do not accept the limited connection but leave dialling open, so only a direct
  // connection can supply this stream. This is why the Identified event is awaited first: until
  // then A may know B by its circuit address alone.
  auto s = net.a->NewStream(TestDeadline(), net.b->ID(), "/echo");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE((*s)->ConnStat().relayed);
  // The direct connection lifts the peer from Limited, as checked earlier, to Connected.
  EXPECT_EQ(net.a->ConnectednessTo(net.b->ID()), Connectedness::Connected);
  (*s)->Reset();
}

// A relayed connection ends when it carries more than the relay's data
// limit in one direction, or lives longer than its time limit; below the
// limits it works.
TEST(Relay, LimitsEndTheCircuit) {
  // Each case sets one field of the limit and leaves the other at zero, so that only the limit
  // under test can end the circuit.
  struct Case {
    const char* name;
    ConnLimit limit;
    size_t send;  // bytes to echo after a small exchange; 0: only wait
    const char* logged;
  };
  // The data case allows 24 << 10 = 24576 bytes. The 2048-byte exchange fits, while the 64 << 10 =
  // 65536 bytes that follow exceed the limit on the way to B alone. The time case allows one
  // second and sends nothing more after the small exchange.
  for (const Case& c : {Case{"data", {0, 24 << 10}, 64 << 10, "reached its data limit"},
                        Case{"time", {1, 0}, 0, "reached its time limit"}}) {
    SCOPED_TRACE(c.name);
    EventRecorder<PeerEvent> evA;
    RelayNetOptions o;
    o.resources.limit = c.limit;
    RelayNet net(60, o);
    net.a->SubscribePeerEvents([&](const PeerEvent& e) { evA.Push(e); });
    net.b->SetStreamHandler("/echo", Echo);
    ASSERT_TRUE(net.WaitReserved());
    ASSERT_TRUE(net.a->Connect(TestDeadline(), net.CircuitInfoOfB()).ok());
    // Shows that the circuit works before its limit is reached. In the time case, this exchange
    // has to finish within the circuit's one second.
    auto small = Roundtrip(*net.a, net.b->ID(), std::string(2048, 'x'), AllowLimited());
    ASSERT_TRUE(small.ok()) << small.error().Message();
    EXPECT_EQ(small->size(), 2048u);
    if (c.send != 0) {
      // Echo answers only after reading the whole message, so a circuit cut while the data is on
      // its way to B leaves no reply, and the round trip must fail.
      auto big = Roundtrip(*net.a, net.b->ID(), std::string(c.send, 'y'), AllowLimited());
      EXPECT_FALSE(big.ok());
    }
    EXPECT_TRUE(HasEvent(evA, PeerEvent::Kind::Disconnected,
                         [&](const PeerEvent& e) { return e.peer == net.b->ID(); }));
    // A disconnect alone could have another cause; the relay's log line ties it to the limit under
    // test.
    EXPECT_TRUE(net.logR.WaitFor([&](const auto& lines) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(c.logged) != std::string::npos;
      });
    })) << ::testing::PrintToString(net.logR.lines);
    // The relay may drop the circuit from its count a little after A has noticed the end, so the
    // count is polled and not read once.
    EXPECT_TRUE(util::testing::Eventually([&] { return net.ra.service->NumCircuits() == 0; }));
  }
}

// Takes the message as raw bytes, so that a test can send input EncodeHop would not produce. The
// length prefix is still correct, so it is the message body that gets judged. An error means that
// no readable answer came back.
util::Result<HopMessage> RawHop(Host& from, const PeerId& relay, ByteView msg) {
  auto d = TestDeadline();
  LS_TRY(auto s, from.NewStream(d, relay, kHopProtocol));
  LS_TRY_STATUS(WriteLengthPrefixed(d, *s, msg));
  return ReadHop(d, *s);
}

// Leaving out the peer gives a CONNECT without a target, which one of the refusal cases needs.
Bytes Encoded(HopMessage::Type type, std::optional<PeerId> peer = std::nullopt) {
  HopMessage m;
  m.type = type;
  if (peer) m.peer = RelayPeer{*peer, {}};
  return EncodeHop(m);
}

// The hop service's answers, in order, for each kind of request it refuses.
TEST(Relay, HopServiceRefusesWhatItMust) {
  LogLines logR;
  auto r = LocalHost(70, logR.Sink());
  RelayResources res;
  // With room for one reservation, p1's request below fills the service, and p2's later one must
  // be refused.
  res.maxReservations = 1;
  // The key uses the same seed as the host, so the vouchers are signed by the identity that
  // clients know as the relay.
  auto svc = RelayService::Attach(*r, HostKey(70), res, logR.Sink());
  r->SetRelayService(true);
  auto p1 = LocalHost(71), p2 = LocalHost(72);
  ASSERT_TRUE(p1->Connect(TestDeadline(), InfoOf(*r)).ok());
  ASSERT_TRUE(p2->Connect(TestDeadline(), InfoOf(*r)).ok());
  // The temporary host is gone after this statement; what remains is a well-formed id that no
  // connected peer has.
  PeerId stranger = LocalHost(73)->ID();

  auto ok = RawHop(*p1, r->ID(), Encoded(HopMessage::Type::Reserve));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ(ok->status, Status::Ok);
  ASSERT_TRUE(ok->reservation && ok->reservation->voucher);
  // The voucher has to open for this relay as issuer and p1 as holder, the same check a client
  // makes on its reservation.
  EXPECT_TRUE(OpenVoucher(*ok->reservation->voucher, r->ID(), p1->ID()).ok());
  EXPECT_EQ(ok->reservation->addrs.at(0).PeerID(), r->ID());
  EXPECT_EQ(ok->limit, res.limit);

  // One byte over the maximum, so that the size alone is enough to have it refused.
  Bytes oversized(kMaxRelayMessage + 1, 0x08);
  HopMessage st;
  st.type = HopMessage::Type::Status;
  st.status = Status::Ok;
  Bytes statusOk = EncodeHop(st);
  struct Case {
    const char* name;
    Bytes msg;
    Status want;
  } cases[] = {
      {"reservations are full", Encoded(HopMessage::Type::Reserve), Status::ReservationRefused},
      {"connect to a peer without reservation", Encoded(HopMessage::Type::Connect, stranger),
       Status::NoReservation},
      {"connect to itself", Encoded(HopMessage::Type::Connect, p2->ID()), Status::PermissionDenied},
      {"connect without a peer", Encoded(HopMessage::Type::Connect), Status::MalformedMessage},
      {"a status without a code", Encoded(HopMessage::Type::Status), Status::MalformedMessage},
      {"a status from a client", statusOk, Status::UnexpectedMessage},
      {"garbage", Bytes{0xff, 0xff, 0xff}, Status::MalformedMessage},
      {"no type", Bytes{}, Status::MalformedMessage},
      {"oversized", oversized, Status::MalformedMessage},
  };
  // Each request comes from p2 on a stream of its own, and p2 never gets a reservation during the
  // loop. Its CONNECT to itself must still yield PermissionDenied and not NoReservation, so the
  // check for self has to come before the lookup.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RawHop(*p2, r->ID(), c.msg);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->type, HopMessage::Type::Status);
    // A missing status never equals the wanted one; value_or only gives the failure message
    // something to print.
    EXPECT_EQ(got->status, c.want) << StatusName(got->status.value_or(Status::Unused));
  }
  EXPECT_TRUE(logR.HasPrefix("relay: refusing "));

  // Switched off, the service answers nothing; switched on again, it starts
  // afresh.
  r->SetRelayService(false);
  EXPECT_FALSE(svc->Serving());
  // With the service off there is no status to read, so RawHop itself fails, unlike the refusals
  // above, which are proper answers.
  EXPECT_FALSE(RawHop(*p1, r->ID(), Encoded(HopMessage::Type::Reserve)).ok());
  EXPECT_EQ(svc->NumReservations(), 0u);
  r->SetRelayService(true);
  // The service still has room for one, so p2 can succeed only because p1's reservation was
  // dropped when the service was switched off.
  auto again = RawHop(*p2, r->ID(), Encoded(HopMessage::Type::Reserve));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, Status::Ok);
}

// A fake relay answering RESERVE with each kind of bad voucher: the
// reservation is refused (nothing advertised) and the fault logged.
TEST(Relay, ReservationsRefuseBadVouchers) {
  // The voucher is a function because it depends on the ids of both sides, and the fake relay
  // learns the requester's id only when the request arrives.
  struct Case {
    const char* name;
    std::function<Bytes(const PeerId& relay, const PeerId& self)> voucher;
    const char* logged;  // empty: the reservation is held
  };
  // An id made from a fixed key of 32 equal bytes, different from every host in this test.
  PeerId other = PeerId::FromEd25519(Bytes(32, 9));
  std::vector<Case> cases = {
      {"valid",
       [](const PeerId& r, const PeerId& s) {
         return SealVoucher(HostKey(80), {r, s, 1});
       },
       ""},
      {"signed by another key",
       [](const PeerId& r, const PeerId& s) {
         // The content is right and only the signing key differs from the relay's, so the
         // signature check alone must catch it.
         return SealVoucher(HostKey(99), {r, s, 1});
       },
       "voucher: not signed by the relay"},
      {"issued to another peer",
       [&](const PeerId& r, const PeerId&) {
         // Signed by the right key but naming another holder, so the signature passes and the
         // comparison of peers must refuse it.
         return SealVoucher(HostKey(80), {r, other, 1});
       },
       "voucher: issued to another peer"},
      {"garbage",
       [](const PeerId&, const PeerId&) {
         return Bytes{1, 2, 3};
       },
       "voucher: malformed envelope"},
  };
  // The relay keeps seed 80 throughout, to match the key that signs the vouchers, while B takes 81
  // to 84 for the four cases and so has a new identity each time.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto fake = LocalHost(80);
    const PeerId fakeId = fake->ID();
    fake->SetStreamHandler(kHopProtocol, [&, fakeId](const util::Context& ctx, StreamPtr s) {
      if (!ReadHop(ctx, *s).ok()) return s->Reset();
      HopMessage m;
      m.type = HopMessage::Type::Status;
      m.status = Status::Ok;
      Reservation r;
      // An hour ahead, and with the relay's own address next to it, so that nothing but the
      // voucher can make the reservation fail.
      r.expire = static_cast<uint64_t>(std::time(nullptr)) + 3600;
      r.addrs = {fake->Addrs()[0].WithPeerId(fakeId)};
      r.voucher = c.voucher(fakeId, s->RemotePeer());
      m.reservation = r;
      (void)WriteHop(ctx, *s, m);
      s->Close();
    });
    LogLines logB;
    EventRecorder<std::vector<Multiaddr>> reserved;
    auto b = LocalHost(81 + static_cast<uint8_t>(i), logB.Sink());
    RelayOptions ro;
    ro.staticRelays = {InfoOf(*fake)};
    // A short first wait keeps the test quick should an early attempt fail for some other reason.
    ro.reservation.minBackoff = 50ms;
    ro.onReservations = [&](const std::vector<Multiaddr>& a) { reserved.Push(a); };
    ASSERT_TRUE(Attach(*b, HostKey(81 + static_cast<uint8_t>(i)), ro, logB.Sink()).ok());
    // An empty text marks the valid case, where success is seen through the callback and not in
    // the log.
    if (*c.logged == '\0') {
      EXPECT_TRUE(reserved.WaitFor([](const auto& v) { return !v.empty(); }));
    } else {
      EXPECT_TRUE(logB.WaitFor([&](const auto& lines) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
          return l.find(c.logged) != std::string::npos;
        });
      })) << ::testing::PrintToString(logB.lines);
      // Checked after the log line, when an attempt is known to have failed. The callback runs
      // only when the published list changes, so its silence means that nothing was ever
      // advertised.
      EXPECT_EQ(reserved.Size(), 0u);
      EXPECT_TRUE(b->addrManager().RelayAddrs().empty());
    }
    b->Close();
  }
}

// The stop side (B) refuses malformed or unexpected stop messages, and
// answers OK to a well-formed CONNECT.
TEST(Relay, StopHandlerRefusesBadInput) {
  auto b = LocalHost(90);
  auto bt = std::make_shared<RelayTransport>(*b, util::Log{});
  // Adding the transport with the circuit address makes it listen, which registers the stop
  // handler that this test talks to.
  ASSERT_TRUE(b->AddTransport(bt, {CircuitListenAddr()}).ok());
  auto x = LocalHost(91);
  // x plays the relay's part. It connects directly, because the handler refuses streams that come
  // over a relayed connection.
  ASSERT_TRUE(x->Connect(TestDeadline(), InfoOf(*b)).ok());
  auto encode = [](StopMessage::Type t, std::optional<PeerId> p) {
    StopMessage m;
    m.type = t;
    if (p) m.peer = RelayPeer{*p, {}};
    return EncodeStop(m);
  };
  struct Case {
    const char* name;
    Bytes msg;
    Status want;
  } cases[] = {
      {"garbage", Bytes{0xff, 0x01}, Status::MalformedMessage},
      {"connect without peer", encode(StopMessage::Type::Connect, std::nullopt),
       Status::MalformedMessage},
      {"a status", encode(StopMessage::Type::Status, std::nullopt), Status::MalformedMessage},
      {"a well-formed connect", encode(StopMessage::Type::Connect, x->ID()), Status::Ok},
  };
  // Each case opens a new stream, since one stream carries a single request and its answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = TestDeadline();
    auto s = x->NewStream(d, b->ID(), kStopProtocol);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE(WriteLengthPrefixed(d, **s, c.msg).ok());
    auto got = ReadStop(d, **s);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // In the last case OK comes before any handshake, and the stream is by then a pending
    // connection on B's side; the reset ends it.
    EXPECT_EQ(got->status, c.want);
    (*s)->Reset();
  }
}

// Every static relay is a candidate, in the order given, and a reservation
// is held with each of them; with none, nothing is reserved.
TEST(Relay, ReservationsWithEveryStaticRelayInOrder) {
  std::vector<std::unique_ptr<Host>> relays;
  std::vector<AddrInfo> infos;
  for (uint8_t seed : {130, 131, 132}) {
    relays.push_back(LocalHost(seed));
    RelayService::Attach(*relays.back(), HostKey(seed), {}, util::Log{});
    relays.back()->SetRelayService(true);
    infos.push_back(InfoOf(*relays.back()));
  }
  EventRecorder<std::vector<Multiaddr>> reserved;
  auto b = LocalHost(133);
  RelayOptions ro;
  ro.staticRelays = infos;
  ro.onReservations = [&](const std::vector<Multiaddr>& a) { reserved.Push(a); };
  auto at = Attach(*b, HostKey(133), ro, util::Log{});
  ASSERT_TRUE(at.ok());
  // Looks at the latest list only, since an earlier one may hold fewer addresses if some relay was
  // slower to grant.
  ASSERT_TRUE(reserved.WaitFor([](const auto& v) { return !v.empty() && v.back().size() == 3; }));
  auto addrs = at->reservations->Addrs();
  // Exact positions are compared because the list must follow the order of staticRelays and not
  // the order in which the grants came in.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(addrs[i], infos[i].addrs[0].WithPeerId(infos[i].id).Encapsulate(CircuitListenAddr()));
  }
  // Can be compared without waiting: the address manager is updated before the callback that was
  // awaited above.
  EXPECT_EQ(b->addrManager().RelayAddrs(), addrs);

  auto c = LocalHost(134);
  auto none = Attach(*c, HostKey(134), RelayOptions{}, util::Log{});
  ASSERT_TRUE(none.ok());
  // Without relays no reservation object is created at all, so callers must allow for a null
  // pointer.
  EXPECT_EQ(none->reservations, nullptr);
}

// The reservation goes with the connection to the relay; B seeks a new one
// at once and advertises it again.
TEST(Relay, ReservationSoughtAgainAfterTheRelayDropsUs) {
  RelayNet net(100);
  ASSERT_TRUE(net.WaitReserved());
  // The relay drops the connection, so B has to notice the loss from its own disconnect event.
  net.r->ClosePeer(net.b->ID());
  // Addresses withdrawn, then advertised again.
  EXPECT_TRUE(net.reserved.WaitFor([](const auto& v) {
    bool withdrawn = false;
    for (const auto& addrs : v) {
      if (addrs.empty()) withdrawn = true;
      if (withdrawn && !addrs.empty()) return true;
    }
    return false;
  })) << ::testing::PrintToString(net.logB.lines);
  // One and not two: the dropped reservation must not be counted beside its successor.
  EXPECT_EQ(net.ra.service->NumReservations(), 1u);
}

}  // namespace
}  // namespace lodestash::p2p::relay
