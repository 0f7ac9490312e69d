// Relay messages against the reference bytes (hex from the protocol's
// documented examples) and a voucher made by an independent implementation.
#include "p2p/relay/relay_message.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "p2p/testing/local_host.h"
#include "util/hex.h"

namespace lodestash::p2p::relay {
namespace {

Bytes Hex(std::string_view h) { return *util::HexDecode(std::string(h)); }

const PeerId kA = *PeerId::FromBytes(
    Hex("0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"));
const PeerId kB = *PeerId::FromBytes(
    Hex("00240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8"));

TEST(RelayMessage, ReferenceBytes) {
  HopMessage reserve;
  reserve.type = HopMessage::Type::Reserve;
  EXPECT_EQ(util::HexEncode(EncodeHop(reserve)), "0800");  // type 0 is sent

  HopMessage connect;
  connect.type = HopMessage::Type::Connect;
  connect.peer = RelayPeer{kB, {}};
  EXPECT_EQ(util::HexEncode(EncodeHop(connect)),
            "080112280a26"
            "00240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");

  StopMessage ok;
  ok.type = StopMessage::Type::Status;
  ok.status = Status::Ok;
  EXPECT_EQ(util::HexEncode(EncodeStop(ok)), "08012064");

  // A relay's OK to RESERVE: expire 1700000000, one address, 2 min/128 KiB.
  auto m = DecodeHop(Hex(
      "08021a390880e2cfaa06123104c6336407060fa1a503260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3"
      "b34b871c3cacf6010f0e42d474fce27e22060878108080082864"));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->status, Status::Ok);
  ASSERT_TRUE(m->reservation);
  EXPECT_EQ(m->reservation->expire, 1700000000u);
  ASSERT_EQ(m->reservation->addrs.size(), 1u);
  EXPECT_EQ(m->reservation->addrs[0].ToString(), "/ip4/198.51.100.7/tcp/4001/p2p/" + kA.ToString());
  EXPECT_EQ(m->limit, (ConnLimit{120, 131072}));

  // The stop CONNECT a relay sends.
  auto s =
      DecodeStop(Hex("080012280a26"
                     "00240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125"
                     "531b81a060878108080"
                     "08"));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->type, StopMessage::Type::Connect);
  EXPECT_EQ(s->peer->id, kB);
}

// The voucher seed of the fuzz corpus was made by another Ed25519 and
// protobuf implementation; ours must produce the same bytes and accept them.
TEST(RelayMessage, VoucherMatchesAnIndependentEncoder) {
  std::ifstream in(std::string(LODESTASH_TESTDATA) + "/fuzz/relay_message/voucher_valid",
                   std::ios::binary);
  ASSERT_TRUE(in);
  Bytes file((std::istreambuf_iterator<char>(in)), {});
  Bytes env(file.begin() + 1, file.end());  // the first byte picks the decoder
  PeerId relay = PeerId::FromEd25519(Ed25519PublicFromPrivate(testing::HostKey(1)));
  PeerId peer = PeerId::FromEd25519(Ed25519PublicFromPrivate(testing::HostKey(2)));
  EXPECT_EQ(util::HexEncode(SealVoucher(testing::HostKey(1), {relay, peer, 1700000000})),
            util::HexEncode(env));
  auto v = OpenVoucher(env, relay, peer);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->expiration, 1700000000u);
  EXPECT_FALSE(OpenVoucher(env, peer, peer).ok());
}

}  // namespace
}  // namespace lodestash::p2p::relay
