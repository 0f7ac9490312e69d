/*
 * Checks peer IDs and the key encodings they derive from against known answers read from a vector
 * file. The tests share a fixture that loads the vectors and look entries up by dotted name, as
 * decoded bytes with Hex or as written with Text. Encoding, parsing and key extraction are checked
 * in both directions, so a change to either side shows up as a mismatch. Malformed text, bytes and
 * key protobufs must come back as errors, not as IDs or keys.
 */
#include "p2p/core/peer_id.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "p2p/core/keys.h"
#include "p2p/testing/test_vectors.h"
#include "util/hex.h"

namespace lodestash::p2p {
namespace {

using util::HexEncode;

class PeerIdTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the file is loaded anew every time and no
  // test sees another's state.
  testing::Vectors v{"peer_id_vectors.txt"};
  // A fatal failure in SetUp skips the test body, so a missing vector file gives one clear failure
  // instead of many mismatches.
  void SetUp() override { ASSERT_TRUE(v.Loaded()); }
};

TEST_F(PeerIdTest, Ed25519KeysAndIdsMatchVectors) {
  // Example A: the private key protobuf round trips and derives the ID.
  auto priv = UnmarshalEd25519PrivateKey(v.Hex("a.private_proto"));
  // ASSERT, not EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(priv.ok()) << priv.error().Message();
  EXPECT_EQ(MarshalEd25519PrivateKey(*priv), v.Hex("a.private_proto"));
  Bytes pub = Ed25519PublicFromPrivate(*priv);
  EXPECT_EQ(MarshalEd25519PublicKey(pub), v.Hex("a.public_proto"));
  PeerId a = PeerId::FromEd25519(pub);
  EXPECT_EQ(a.ToBytes(), v.Hex("a.peer_id_bytes"));
  EXPECT_EQ(a.ToString(), v.Text("a.peer_id"));
  EXPECT_EQ(a.ToCidString(), v.Text("a.peer_id_cid"));

  // Example B from a seed.
  Bytes b = Ed25519PrivateFromSeed(v.Hex("b.seed"));
  // The 64 bytes are the 32-byte seed followed by the 32-byte public key. The legacy-key test
  // further down relies on this layout when it copies from offset 32.
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(HexEncode(Ed25519PublicFromPrivate(b)), v.Text("b.public"));
  EXPECT_EQ(PeerId::FromEd25519(Ed25519PublicFromPrivate(b)).ToString(), v.Text("b.peer_id"));
}

TEST_F(PeerIdTest, OtherKeyTypesDeriveIds) {
  // Secp256k1 (37 bytes) is inlined; ECDSA (95 bytes) is hashed.
  for (const char* k : {"secp256k1", "ecdsa"}) {
    std::string name(k);
    PeerId id = PeerId::FromPublicKeyProto(v.Hex(name + ".public_proto"));
    EXPECT_EQ(id.ToString(), v.Text(name + ".peer_id")) << name;
    auto parsed = PeerId::Parse(v.Text(name + ".peer_id"));
    ASSERT_TRUE(parsed.ok()) << name << ": " << parsed.error().Message();
    // Equality with the ID built from the key shows that the text form loses nothing, whether the
    // key was inlined or hashed.
    EXPECT_EQ(*parsed, id);
  }
}

TEST_F(PeerIdTest, ParsesEveryTextForm) {
  struct Case {
    std::string text, bytes;
  };
  // The plain and CID spellings of one ID share the same expected bytes. Those are read as Text,
  // so the comparison below is between hex strings and a failure prints readably.
  for (const Case& c : {Case{v.Text("a.peer_id"), v.Text("a.peer_id_bytes")},
                        Case{v.Text("a.peer_id_cid"), v.Text("a.peer_id_bytes")},
                        Case{v.Text("sha.peer_id"), v.Text("sha.peer_id_bytes")},
                        Case{v.Text("sha.peer_id_cid"), v.Text("sha.peer_id_bytes")}}) {
    auto id = PeerId::Parse(c.text);
    ASSERT_TRUE(id.ok()) << c.text << ": " << id.error().Message();
    EXPECT_EQ(HexEncode(id->ToBytes()), c.bytes);
    // ToString gives one form whichever was parsed, so this also checks that an ID read from a CID
    // survives being written in the other form.
    auto back = PeerId::Parse(id->ToString());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *id);
  }
}

TEST_F(PeerIdTest, RejectsMalformedIds) {
  const std::string a = v.Text("a.peer_id");
  for (const std::string& text :
       {std::string(), std::string("12D3KooW"), a.substr(0, a.size() - 1),    // truncated
        a + "1",                                                              // trailing byte
        std::string("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5"),         // short digest
        std::string("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p0"),  // '0' is not base58
        std::string("bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e"),  // raw codec
        std::string("not a peer id")}) {
    auto id = PeerId::Parse(text);
    EXPECT_FALSE(id.ok()) << text;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!id.ok()) {
      EXPECT_TRUE(util::Is(id.error(), ErrInvalidPeerId)) << id.error().Message();
    }
  }
  // An identity multihash whose bytes are not a public key.
  EXPECT_FALSE(PeerId::FromBytes(*util::HexDecode("0003616263")).ok());
  // Multihash codes other than identity and sha2-256.
  EXPECT_FALSE(PeerId::FromBytes(*util::HexDecode("1314"
                                                  "0000000000000000000000000000000000000000"))
                   .ok());
}

TEST_F(PeerIdTest, ExtractsInlinedKeyAndComparesAsValue) {
  PeerId a = *PeerId::Parse(v.Text("a.peer_id"));
  auto key = a.ExtractPublicKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->Marshal(), v.Hex("a.public_proto"));
  EXPECT_TRUE(a.MatchesPublicKey(*key));
  // A sha2-256 ID holds just a digest, from which the key cannot be recovered.
  EXPECT_FALSE(PeerId::Parse(v.Text("sha.peer_id"))->ExtractPublicKey().has_value());

  PeerId b = *PeerId::Parse(v.Text("b.peer_id"));
  EXPECT_FALSE(b.MatchesPublicKey(*key));
  EXPECT_NE(a, b);
  // Unequal IDs must order one way or the other, otherwise an ordered container would treat them
  // as the same key.
  EXPECT_TRUE(a < b || b < a);
  // Three entries go in, but the CID spelling of a must hash and compare equal to a itself, which
  // leaves two.
  std::unordered_set<PeerId> set{a, b, *PeerId::Parse(v.Text("a.peer_id_cid"))};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_FALSE(PeerId().Valid());
}

TEST_F(PeerIdTest, SignatureVerificationAndKeyParsing) {
  Bytes priv = Ed25519PrivateFromSeed(v.Hex("b.seed"));
  Bytes sig = Ed25519Sign(priv, AsBytes("message"));
  auto key = UnmarshalPublicKey(v.Hex("b.public_proto"));
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->Verify(AsBytes("message"), sig));
  // The messages differ only in the case of the last letter.
  EXPECT_FALSE(key->Verify(AsBytes("messagE"), sig));
  sig[0] ^= 1;
  EXPECT_FALSE(key->Verify(AsBytes("message"), sig));
  // Keys this host cannot verify with never verify.
  auto secp = UnmarshalPublicKey(v.Hex("secp256k1.public_proto"));
  // Parsing succeeds even for a key type that cannot be verified here; it is Verify that answers
  // false.
  ASSERT_TRUE(secp.ok());
  EXPECT_FALSE(secp->Verify(AsBytes("message"), sig));

  // Malformed key protobufs: truncated, missing type, wrong Ed25519 length.
  // Peers send these: refusing one must not write to the log either.
  ::testing::internal::CaptureStderr();
  for (const char* hex :
       {"0801122003a1", "122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8",
        "0801120403a107bf", "", "0801"}) {
    EXPECT_FALSE(UnmarshalPublicKey(*util::HexDecode(hex)).ok()) << hex;
    EXPECT_FALSE(UnmarshalEd25519PrivateKey(*util::HexDecode(hex)).ok()) << hex;
  }
  // Ends the capture begun before the loop and returns what was written meanwhile. The two calls
  // must stay paired.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Private keys: the 96-byte legacy form is read when consistent; a public
  // half that does not belong to the seed is refused.
  Bytes legacy = priv;
  // Appends the public half a second time: 64 + 32 = 96 bytes, which is the 0x60 length in the
  // protobuf header below.
  legacy.insert(legacy.end(), priv.begin() + 32, priv.end());
  Bytes proto = {0x08, 0x01, 0x12, 0x60};
  proto.insert(proto.end(), legacy.begin(), legacy.end());
  auto read = UnmarshalEd25519PrivateKey(proto);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  // The redundant copy is dropped on reading, so the result is the usual 64-byte key.
  EXPECT_EQ(*read, priv);
  // Changes only the second public copy, so the two copies no longer agree.
  proto.back() ^= 1;
  EXPECT_FALSE(UnmarshalEd25519PrivateKey(proto).ok());
  Bytes wrongPub = MarshalEd25519PrivateKey(priv);
  // Here the single public half of the 64-byte form is changed, so it no longer matches what the
  // seed derives.
  wrongPub.back() ^= 1;
  EXPECT_FALSE(UnmarshalEd25519PrivateKey(wrongPub).ok());
}

}  // namespace
}  // namespace lodestash::p2p
