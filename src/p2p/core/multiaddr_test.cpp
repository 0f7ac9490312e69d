/*
 * Pins the multiaddr text and binary forms to fixed vectors and checks what each parser refuses.
 * Equivalent spellings must print in one normal form. The accessors and AddrInfo are then tried on
 * direct, relayed and bare peer addresses, using two fixed peer IDs in both text and hex.
 */
#include "p2p/core/multiaddr.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace lodestash::p2p {
namespace {

using util::HexDecode;
using util::HexEncode;

// Each Hex constant is the binary form of the ID above it, 38 bytes long. The two forms must be
// changed together, since the vectors below combine them.
constexpr const char* kA = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr const char* kAHex = "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr const char* kB = "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB";
constexpr const char* kBHex = "00240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";

// Each row is checked in both directions: text to bytes and back to the same text, then bytes to
// an equal address. The text must therefore already be in its normal form.
TEST(Multiaddr, TextAndBinaryVectors) {
  struct Case {
    std::string text, hex;
  };
  const std::string relay = std::string("/ip4/198.51.100.7/tcp/4001/p2p/") + kA + "/p2p-circuit";
  // Codes above 127 take two bytes: 421 (p2p) is a5 03 and 290 (p2p-circuit) is a2 02. The 26
  // after a503 is the ID's length, 38. The circuit has no value, so nothing follows its code.
  const std::string relayHex = std::string("04c633640706") + "0fa1" + "a50326" + kAHex + "a202";
  for (const Case& c : {
           Case{"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
           Case{"/ip6/::1/tcp/4001", "2900000000000000000000000000000001060fa1"},
           Case{"/ip4/192.168.1.10/udp/4001/quic-v1", "04c0a8010a91020fa1cd03"},
           Case{"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
           Case{"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
           Case{std::string("/p2p/") + kA, std::string("a50326") + kAHex},
           Case{relay, relayHex},
           Case{relay + "/p2p/" + kB, relayHex + "a50326" + kBHex},
           Case{"/dns6/h/udp/0", "370168" "91020000"},
           Case{"/dns/x/tcp/65535/ws", "350178" "06ffff" "dd03"},
       }) {
    auto m = Multiaddr::Parse(c.text);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().Message();
    EXPECT_EQ(HexEncode(m->ToBytes()), c.hex) << c.text;
    EXPECT_EQ(m->ToString(), c.text);
    auto b = Multiaddr::FromBytes(*HexDecode(c.hex));
    ASSERT_TRUE(b.ok()) << c.hex << ": " << b.error().Message();
    EXPECT_EQ(*b, *m);
  }
}

// Different spellings of one address must print alike, because equality and hashing work on the
// stored binary values.
TEST(Multiaddr, NormalisesEquivalentText) {
  struct Case {
    std::string in, out;
  };
  // Covers a trailing slash, the ipfs alias, a second text encoding of the same peer ID, long and
  // upper-case IPv6, and a port with leading zeros.
  for (const Case& c : {Case{"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80"},
                        Case{std::string("/ipfs/") + kA, std::string("/p2p/") + kA},
                        Case{"/p2p/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6",
                             std::string("/p2p/") + kA},
                        Case{"/ip6/0:0:0:0:0:0:0:1/tcp/1", "/ip6/::1/tcp/1"},
                        Case{"/ip6/::ffff:1.2.3.4/tcp/1", "/ip6/::ffff:1.2.3.4/tcp/1"},
                        Case{"/ip6/2001:DB8::1/tcp/1", "/ip6/2001:db8::1/tcp/1"},
                        Case{"/ip4/1.2.3.4/tcp/0080", "/ip4/1.2.3.4/tcp/80"}}) {
    auto m = Multiaddr::Parse(c.in);
    ASSERT_TRUE(m.ok()) << c.in << ": " << m.error().Message();
    EXPECT_EQ(m->ToString(), c.out);
  }
}

TEST(Multiaddr, RejectsMalformedText) {
  // "/ip4/" loses its trailing slash and then fails for a missing value, just like "/ip4". The
  // 20-digit port overflows the 32-bit parse, while 65536 only fails the range check. "/quic-v1/1"
  // fails because "1" is looked up as a protocol name.
  for (const char* text : {
           "", "/", "ip4/1.2.3.4", "/ip4", "/ip4/", "/ip4/1.2.3", "/ip4/1.2.3.4.5", "/ip4/256.1.1.1",
           "/ip4/1.2.3.4/tcp", "/ip4/1.2.3.4/tcp/65536", "/ip4/1.2.3.4/tcp/-1", "/ip4/1.2.3.4/tcp/8x",
           "/ip4/1.2.3.4/tcp/", "/ip4/1.2.3.4//tcp/1", "/ip6/:::1", "/ip6/1.2.3.4", "/foo/1",
           "/tcp/99999999999999999999", "/p2p/notapeer", "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",
           "/p2p-circuit/extra", "/dns4", "/quic-v1/1"}) {
    auto m = Multiaddr::Parse(text);
    // The message is only evaluated when the expectation fails, which is when m holds an address
    // to print.
    EXPECT_FALSE(m.ok()) << text << " parsed as " << m->ToString();
    if (!m.ok()) {
      EXPECT_TRUE(util::Is(m.error(), ErrInvalidMultiaddr)) << m.error().Message();
    }
  }
}

TEST(Multiaddr, RejectsMalformedBinary) {
  // The first byte or two is the protocol code. In "3605616263" the code 36 is dns4 and the length
  // 5 exceeds the three bytes left; in "36032f6162" the length fits but the name starts with a
  // slash.
  for (const char* hex : {
           "",              // empty
           "04",            // ip4 without its value
           "047f0000",      // ip4 truncated
           "047f000001060f",  // port truncated
           "3600",          // empty dns4 name
           "3605616263",    // length beyond the buffer
           "36032f6162",    // name containing '/'
           "8100",          // non-minimal code
           "e803",          // unknown code 488
           "a50303616263",  // p2p value that is not a peer id
           "a503ffffffffffffffffff01",  // absurd length
       }) {
    auto m = Multiaddr::FromBytes(*HexDecode(hex));
    EXPECT_FALSE(m.ok()) << hex;
  }
}

TEST(Multiaddr, Accessors) {
  // A relay address with a target behind it holds two /p2p components, so "first" and "last"
  // lookups give different answers.
  auto m = Multiaddr::Parse(std::string("/ip4/198.51.100.7/tcp/4001/p2p/") + kA + "/p2p-circuit/p2p/" + kB);
  ASSERT_TRUE(m.ok());
  // The host and port belong to the relay, the first part of the address.
  EXPECT_EQ(m->Host(), "198.51.100.7");
  EXPECT_EQ(m->TcpPort(), 4001);
  EXPECT_TRUE(m->IsCircuit());
  ASSERT_TRUE(m->PeerID().has_value());
  EXPECT_EQ(m->PeerID()->ToString(), kB);  // the last /p2p is the target

  auto d = Multiaddr::Parse("/dns6/example.org/udp/53");
  EXPECT_EQ(d->Host(), "example.org");
  EXPECT_EQ(d->TcpPort(), std::nullopt);
  // Port() accepts udp where TcpPort() above finds nothing.
  EXPECT_EQ(d->Port(), 53);
  EXPECT_EQ(d->PeerID(), std::nullopt);

  auto bare = Multiaddr::Parse("/ip4/10.0.0.1/tcp/1");
  PeerId a = *PeerId::Parse(kA);
  Multiaddr full = bare->WithPeerId(a);
  EXPECT_EQ(full.ToString(), std::string("/ip4/10.0.0.1/tcp/1/p2p/") + kA);
  // The second ID replaces the first instead of being appended after it.
  EXPECT_EQ(full.WithPeerId(*PeerId::Parse(kB)).ToString(), std::string("/ip4/10.0.0.1/tcp/1/p2p/") + kB);
  EXPECT_EQ(full.WithoutPeerId(), *bare);
  EXPECT_EQ(fmt::format("{}", *bare), "/ip4/10.0.0.1/tcp/1");
}

TEST(AddrInfo, ParsesDialAddresses) {
  auto info = AddrInfo::Parse(std::string("/ip4/127.0.0.1/tcp/4001/p2p/") + kA);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->id.ToString(), kA);
  // The transport part is stored without its ID; FullAddrs puts it back.
  ASSERT_EQ(info->addrs.size(), 1u);
  EXPECT_EQ(info->addrs[0].ToString(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_EQ(info->FullAddrs()[0].ToString(), std::string("/ip4/127.0.0.1/tcp/4001/p2p/") + kA);

  // An ID alone is valid and gives a peer with no known addresses.
  auto bare = AddrInfo::Parse(std::string("/p2p/") + kA);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->addrs.empty());

  // A well-formed address without a final peer ID is refused as well, since there is no peer to
  // attach it to.
  EXPECT_FALSE(AddrInfo::Parse("/ip4/127.0.0.1/tcp/4001").ok());
  EXPECT_FALSE(AddrInfo::Parse("garbage").ok());
}

}  // namespace
}  // namespace lodestash::p2p
