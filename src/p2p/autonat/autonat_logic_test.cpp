// The parts of AutoNAT that need no network: messages, the dial-back plan
// and the reachability decision.
#include <gtest/gtest.h>

#include "p2p/autonat/autonat_message.h"
#include "p2p/autonat/autonat_server.h"
#include "p2p/autonat/reachability_tracker.h"
#include "util/hex.h"

namespace lodestash::p2p {
namespace {

// Dereferences the result unchecked, so the text must be a valid multiaddr.
Multiaddr Addr(const char* text) { return *Multiaddr::Parse(text); }

// Comparing text lets a failed expectation print readable addresses.
std::vector<std::string> Texts(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.ToString());
  return out;
}

TEST(AutoNATMessage, KnownBytesAndRoundTrip) {
  // A response reaching /ip4/203.0.113.5/tcp/4001, and a dial error.
  AutoNATResponse ok{AutoNATStatus::Ok, "", Addr("/ip4/203.0.113.5/tcp/4001")};
  // Fixed bytes pin the wire format. A round trip alone would also pass if encoder and decoder
  // shared the same mistake.
  EXPECT_EQ(util::HexEncode(EncodeAutoNATResponse(ok)), "08011a0c08001a0804cb007105060fa1");
  AutoNATResponse failed{AutoNATStatus::DialError, "dial failed", std::nullopt};
  EXPECT_EQ(util::HexEncode(EncodeAutoNATResponse(failed)),
            "08011a0f0864120b6469616c206661696c6564");

  PeerId self = PeerId::FromEd25519(Bytes(32, 7));
  Bytes dial = EncodeAutoNATDial(self, {Addr("/ip4/203.0.113.5/tcp/4001")});
  // type DIAL is present although 0: 08 00.
  EXPECT_EQ(util::HexEncode(ByteView(dial).first(2)), "0800");
  auto m = DecodeAutoNATMessage(dial);
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_TRUE(m->dial.has_value());
  EXPECT_EQ(m->dial->peer, std::optional<PeerId>(self));
  EXPECT_EQ(Texts(m->dial->addrs), std::vector<std::string>{"/ip4/203.0.113.5/tcp/4001"});

  auto r = DecodeAutoNATMessage(EncodeAutoNATResponse(failed));
  ASSERT_TRUE(r.ok() && r->response);
  EXPECT_EQ(r->response->status, AutoNATStatus::DialError);
  EXPECT_EQ(r->response->statusText, "dial failed");

  // Many addresses stay within the receiver's limit.
  std::vector<Multiaddr> many(500, Addr("/ip6/2001:4860::1/tcp/65535"));
  // The count limit does the work here: the encoder stops after 64 of the 500 addresses. Each
  // takes 20 bytes plus 2 of protobuf framing, about 1400 bytes in all, so the trimming by size is
  // not reached.
  EXPECT_LE(EncodeAutoNATDial(self, many).size(), kAutoNATMaxMessage);
}

TEST(AutoNATMessage, MalformedMessagesAreRefused) {
  // A name and the message in hex. The test checks that decoding fails, not with which error, and
  // prints the name of an entry that was accepted.
  const std::pair<const char*, const char*> bad[] = {
      {"not protobuf", "ffffffff"},
      {"no type", "1200"},
      {"unknown type", "0807"},
      {"dial without peer", "08001200"},
      {"dial with bad peer id", "080012050a030a0100"},
      {"response without status", "08011a00"},
      {"response with unknown status", "08011a020807"},
  };
  for (const auto& [name, hex] : bad) {
    EXPECT_FALSE(DecodeAutoNATMessage(*util::HexDecode(hex)).ok()) << name;
  }
  // One byte over the limit, which the decoder refuses by size before it parses anything.
  EXPECT_FALSE(DecodeAutoNATMessage(Bytes(kAutoNATMaxMessage + 1, 0)).ok());
  // Addresses that do not parse are dropped, not fatal.
  auto m = DecodeAutoNATMessage(*util::HexDecode("080012050a031201ff"));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE(m->dial->addrs.empty());
}

// The rule under test: a request contributes port numbers only, while the IP is always the one the
// requester was seen at. A request thus cannot direct the server's dials at a third party.
TEST(AutoNATServer, DialBackPlanOnlyEverTargetsTheObservedIp) {
  const Multiaddr observed = Addr("/ip4/8.8.4.4/tcp/50000");
  const std::string id = PeerId::FromEd25519(Bytes(32, 9)).ToString();
  // Takes a std::string, unlike Addr, so that the peer ID can be joined in at run time.
  auto addr = [](const std::string& text) { return *Multiaddr::Parse(text); };
  struct Case {
    const char* name;
    Multiaddr observed;
    std::vector<Multiaddr> requested;
    bool allowPrivate;
    std::vector<std::string> want;  // empty: refused
  };
  // In the first case the observed address leads, then ports 4001, 4002 and 4003 follow in the
  // order requested, all on 8.8.4.4. The IPv6 entry becomes an IPv4 one, and the trailing /p2p
  // part is dropped. In the second case nothing is added: one entry repeats the observed address,
  // and the others are not plain IP and TCP.
  const Case cases[] = {
      {"third parties rewritten to the requester",
       observed,
       {Addr("/ip4/1.2.3.4/tcp/4001"), addr("/ip4/9.9.9.9/tcp/4002/p2p/" + id),
        Addr("/ip6/2001:4860::1/tcp/4003")},
       false,
       {"/ip4/8.8.4.4/tcp/50000", "/ip4/8.8.4.4/tcp/4001", "/ip4/8.8.4.4/tcp/4002",
        "/ip4/8.8.4.4/tcp/4003"}},
      {"duplicates, names, udp and circuits skipped",
       observed,
       {Addr("/ip4/8.8.4.4/tcp/50000"), Addr("/dns4/example.com/tcp/1"), Addr("/ip4/1.2.3.4/udp/1"),
        addr("/ip4/1.2.3.4/tcp/5/p2p/" + id + "/p2p-circuit")},
       false,
       {"/ip4/8.8.4.4/tcp/50000"}},
      {"private requester refused", Addr("/ip4/192.168.1.5/tcp/1"), {}, false, {}},
      {"loopback requester refused", Addr("/ip4/127.0.0.1/tcp/1"), {}, false, {}},
      {"our own address refused", Addr("/ip4/5.6.7.8/tcp/1"), {}, false, {}},
      {"relayed requester refused",
       addr("/ip4/8.8.8.8/tcp/1/p2p/" + id + "/p2p-circuit"),
       {},
       true,
       {}},
      {"private allowed on a LAN",
       Addr("/ip4/127.0.0.1/tcp/1"),
       {Addr("/ip4/127.0.0.2/tcp/2")},
       true,
       {"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/tcp/2"}},
  };
  for (const auto& c : cases) {
    auto plan = PlanDialBack(c.observed, c.requested, {"5.6.7.8"}, 16, c.allowPrivate);
    EXPECT_EQ(Texts(plan.addrs), c.want) << c.name;
    // A plan has either addresses or a reason for refusal, never both and never neither.
    EXPECT_EQ(plan.refusal.empty(), !c.want.empty()) << c.name;
  }
  // At most maxAddrs, the observed one first.
  std::vector<Multiaddr> many;
  // Of these 40 only ports 1 to 15 fit, since the observed address takes the first of the 16
  // places.
  for (int port = 1; port <= 40; ++port)
    many.push_back(addr("/ip4/1.1.1.1/tcp/" + std::to_string(port)));
  auto plan = PlanDialBack(observed, many, {}, 16, false);
  ASSERT_EQ(plan.addrs.size(), 16u);
  EXPECT_EQ(plan.addrs[0], observed);
}

TEST(ReachabilityTracker, ConfidenceDelaysFlipsAfterTheFirstVerdict) {
  using R = Reachability;
  constexpr auto U = R::Unknown, P = R::Public, X = R::Private;
  // One observation fed to the tracker, with the state expected after it and whether Observe
  // should report a change.
  struct Step {
    R observation;
    R state;
    bool changed;
  };
  // In the fourth script three Public answers build up enough confidence to absorb two Private
  // ones, and the third flips the state. In the fifth a single Public answer overturns four
  // Private ones. In the last the first Unknown is absorbed, the second changes the state, and the
  // third reports nothing new.
  const std::vector<std::vector<Step>> scripts = {
      // One dial-back is enough to go public; one failure to go private.
      {{P, P, true}},
      {{X, X, true}},
      // Unknown stays quiet.
      {{U, U, false}, {U, U, false}},
      // Built-up confidence must drain before a flip to Private.
      {{P, P, true}, {P, P, false}, {P, P, false}, {X, P, false}, {X, P, false}, {X, X, true}},
      // ... but Public is believed at once, whatever the confidence.
      {{X, X, true}, {X, X, false}, {X, X, false}, {X, X, false}, {P, P, true}},
      // Failed probes drain confidence, then give Unknown.
      {{P, P, true}, {P, P, false}, {U, P, false}, {U, U, true}, {U, U, false}},
  };
  for (size_t i = 0; i < scripts.size(); ++i) {
    // A new tracker for each script, so that no confidence carries over.
    ReachabilityTracker t;
    for (size_t j = 0; j < scripts[i].size(); ++j) {
      const Step& s = scripts[i][j];
      auto changed = t.Observe(s.observation);
      // Observe returns a value only when the state changes. The state itself is compared through
      // State() below.
      EXPECT_EQ(changed.has_value(), s.changed) << "script " << i << " step " << j;
      EXPECT_EQ(t.State(), s.state) << "script " << i << " step " << j;
      // AutoNATClient::loop compares for equality with kMaxConfidence, so a confidence above it
      // would not count as full there.
      EXPECT_LE(t.Confidence(), ReachabilityTracker::kMaxConfidence);
    }
  }
}

}  // namespace
}  // namespace lodestash::p2p
