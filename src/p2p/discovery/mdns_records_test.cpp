// DNS message codec and the mDNS records of both dialects.
#include <gtest/gtest.h>

#include <random>

#include "p2p/discovery/mdns_records.h"
#include "util/hex.h"

namespace lodestash::p2p::mdns {
namespace {

// Spaces are dropped first so that the packets below can be written field by field. The decode
// result is dereferenced unchecked, so a literal must hold valid hex in whole bytes.
Bytes Hex(std::string h) {
  std::erase(h, ' ');
  return *util::HexDecode(h);
}

// The same seed gives the same ID on each call, so tests can rebuild an expected ID instead of
// keeping it.
PeerId Id(uint8_t seed) { return PeerId::FromEd25519(Bytes(32, seed)); }
Multiaddr Addr(std::string_view s) { return *Multiaddr::Parse(s); }

TEST(DnsMessageTest, GoQueryBytes) {
  auto q = BuildQueries();
  ASSERT_EQ(q.size(), 2u);
  auto bytes = dns::Encode(q[0]);
  ASSERT_TRUE(bytes);
  // A header with ID 0 and one question, then the name as length-prefixed labels: 0x11 covers the
  // 17 characters of lodestash-mdns-v1 and 05 covers local, closed by 00. Type 000c is PTR and
  // class 0001 is IN.
  EXPECT_EQ(util::HexEncode(*bytes),
            "000000000001000000000000"
            "116c6f646573746173682d6d646e732d7631056c6f63616c00"
            "000c0001");
  auto back = dns::Decode(*bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].name, "lodestash-mdns-v1.local");
  EXPECT_EQ(q[1].questions[0].name, "lodestash-mdns-v1");
}

TEST(DnsMessageTest, CompressedNamesAndMalformedPackets) {
  // A response whose PTR target points back at the owner name.
  Bytes ok = Hex(
      "000084000000000100000000"
      "03616263056c6f63616c00"  // abc.local at offset 12
      "000c0001 00000078 0006 03787978 c00c");
  // The PTR data is 6 bytes: the label xyx (03 787978) and the pointer c00c, whose low 14 bits
  // give offset 12. The decoder has to continue there with abc.local, which makes xyx.abc.local;
  // the TTL 0x78 is 120.
  auto m = dns::Decode(ok);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].target, "xyx.abc.local");
  EXPECT_EQ(m->answers[0].ttl, 120u);

  // Each packet breaks a rule the decoder must enforce. For example, 0x40 announces a 64-byte
  // label where 63 is the limit, 00ff promises 255 bytes of data with one present, and 0561 starts
  // a 5-byte TXT string inside 2 bytes of data. The pointer to itself would loop forever if simply
  // followed.
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"short header", "0000"},
      {"question truncated", "000000000001000000000000 03616263"},
      {"pointer to itself", "000000000001000000000000 c00c 000c0001"},
      {"pointer forward", "000000000001000000000000 c020 000c0001"},
      {"label over 63", "000000000001000000000000 40" },
      {"counts beyond the packet", "0000 0000 ffff ffff ffff ffff"},
      {"rdata overruns", "000084000000000100000000 00 0010 0001 00000078 00ff 01"},
      {"txt string overruns", "000084000000000100000000 00 0010 0001 00000078 0002 0561"},
      {"A record of 3 bytes", "000084000000000100000000 00 0001 0001 00000078 0003 7f0000"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(dns::Decode(Hex(c.hex))) << c.name;
  }
  // Random bytes and random mutations of a valid response never crash.
  std::mt19937 rng(7);
  Self self{"p", Id(1), {Addr("/ip4/127.0.0.1/tcp/4001")}};
  auto valid = *dns::Encode(BuildResponse(BuildQueries()[0], self)->message);
  // Odd rounds use pure noise of 0 to 299 bytes; even rounds overwrite four positions of the valid
  // reply and cut it to a random length, up to the full one. The fixed seed makes a failing round
  // repeatable.
  for (int i = 0; i < 20000; ++i) {
    Bytes b = valid;
    if (i % 2) {
      b.resize(rng() % 300);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
    } else {
      for (int j = 0; j < 4; ++j) b[rng() % b.size()] = static_cast<uint8_t>(rng());
      b.resize(rng() % (b.size() + 1));
    }
    auto d = dns::Decode(b);
    if (d) (void)ExtractPeers(*d, Id(9));
  }
}

TEST(MdnsRecordsTest, GoFormRoundTripAndSelfIsIgnored) {
  Self self{RandomPeerName(), Id(1),
            {Addr("/ip4/127.0.0.1/tcp/4001"), Addr("/ip4/192.168.1.5/tcp/4001"),
             Addr("/ip6/::1/tcp/4001"), Addr("/ip4/1.2.3.4/tcp/1/p2p-circuit")}};
  EXPECT_GE(self.peerName.size(), 32u);
  auto resp = BuildResponse(BuildQueries()[0], self);
  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->unicast);
  const auto& m = resp->message;
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].target, self.peerName + ".lodestash-mdns-v1.local");
  // SRV, one TXT, then one A and one AAAA.
  ASSERT_EQ(m.additionals.size(), 4u);
  EXPECT_EQ(m.additionals[1].txt.size(), 3u);  // the relay address is not announced
  // Two usable IPv4 addresses were given, yet one A record is expected, holding the first:
  // 7f000001 is 127.0.0.1.
  EXPECT_EQ(util::HexEncode(m.additionals[2].ip), "7f000001");
  EXPECT_EQ(m.additionals[3].type, dns::kAAAA);

  auto wire = dns::Decode(*dns::Encode(m));
  ASSERT_TRUE(wire);
  auto peers = ExtractPeers(*wire, Id(2));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, Id(1));
  ASSERT_EQ(peers[0].addrs.size(), 3u);
  EXPECT_EQ(peers[0].addrs[0].ToString(), "/ip4/127.0.0.1/tcp/4001");
  // Read with the announcer's own ID as self, the same packet yields nobody.
  EXPECT_TRUE(ExtractPeers(*wire, Id(1)).empty());
}

TEST(MdnsRecordsTest, JsFormBothWays) {
  // A response as js-libp2p sends it: PTR and one TXT per address, all answers.
  dns::Message js;
  js.flags = dns::kFlagAuthoritative;
  std::string inst = std::string(63, 'z') + ".lodestash-mdns-v1";
  dns::Record p;
  p.name = "lodestash-mdns-v1";
  p.type = dns::kPTR;
  p.target = inst;
  js.answers.push_back(p);
  // The last address does not parse, so its string alone is dropped: the three TXT records merge
  // into one peer with two addresses.
  for (const char* a : {"/ip4/127.0.0.1/tcp/5000", "/ip4/10.0.0.2/tcp/5000", "/ip4/bad"}) {
    dns::Record t;
    t.name = inst;
    t.type = dns::kTXT;
    t.txt = {std::string("dnsaddr=") + a + "/p2p/" + Id(3).ToString()};
    js.answers.push_back(t);
  }
  auto wire = dns::Decode(*dns::Encode(js));
  ASSERT_TRUE(wire);
  auto peers = ExtractPeers(*wire, Id(1));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, Id(3));
  EXPECT_EQ(peers[0].addrs.size(), 2u);

  // A js query (tag verbatim) gets the js-form answer.
  Self self{"me", Id(1), {Addr("/ip4/127.0.0.1/tcp/4001")}};
  auto resp = BuildResponse(BuildQueries()[1], self);
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->message.answers.size(), 2u);
  EXPECT_EQ(resp->message.answers[0].name, "lodestash-mdns-v1");
  EXPECT_EQ(resp->message.answers[1].txt,
            std::vector<std::string>{"dnsaddr=/ip4/127.0.0.1/tcp/4001/p2p/" + Id(1).ToString()});
}

TEST(MdnsRecordsTest, WhatIsAnswered) {
  Self self{"me", Id(1), {Addr("/ip4/127.0.0.1/tcp/4001")}};
  auto q = [](std::string name, uint16_t type, uint16_t qclass = dns::kClassIN) {
    dns::Message m;
    m.questions.push_back(dns::Question{std::move(name), type, qclass});
    return m;
  };
  EXPECT_FALSE(BuildResponse(q("_p2p._udp.local", dns::kPTR), self));
  EXPECT_FALSE(BuildResponse(q("other.local", dns::kPTR), self));
  auto probe = q("me.lodestash-mdns-v1.local", dns::kPTR);
  // An empty record is enough, because its mere presence in the authority section marks the query
  // as a probe.
  probe.authorities.push_back(dns::Record{});
  EXPECT_FALSE(BuildResponse(probe, self));
  auto asResponse = q("lodestash-mdns-v1.local", dns::kPTR);
  asResponse.flags = dns::kFlagResponse;
  EXPECT_FALSE(BuildResponse(asResponse, self));

  // In mDNS the top bit of the question class asks for a unicast reply, so 0x8001 is class IN plus
  // that bit. The capitals check that names match regardless of case.
  auto upper = BuildResponse(q("LODESTASH-MDNS-V1.local", dns::kPTR, 0x8001), self);
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->unicast);
  auto inst = BuildResponse(q("me.lodestash-mdns-v1.local", dns::kSRV), self);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->message.answers[0].type, dns::kSRV);
  // The DNS-SD meta query asks which service types exist, so the target is the service domain and
  // not this host's instance name.
  auto meta = BuildResponse(q("_services._dns-sd._udp.local", dns::kPTR), self);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->message.answers[0].target, "lodestash-mdns-v1.local");
}

}  // namespace
}  // namespace lodestash::p2p::mdns
