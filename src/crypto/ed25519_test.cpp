#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include "crypto/testdata_test_util.h"

namespace lodestash::crypto {
namespace {

using testing::Hex;
using testing::LoadVectors;

TEST(Ed25519Test, Rfc8032Vectors) {
  for (const auto& v : LoadVectors("ed25519.json")) {
    SCOPED_TRACE(v["name"].get<std::string>());
    Bytes priv = SigningKeyFromSeed(Hex(v["secret"]));
    ASSERT_EQ(priv.size(), 64u);
    EXPECT_EQ(PublicKeyOf(priv), Hex(v["public"]));
    Bytes msg = Hex(v["message"]);
    EXPECT_EQ(Sign(priv, msg), Hex(v["signature"]));
    EXPECT_TRUE(Verify(Hex(v["public"]), msg, Hex(v["signature"])));
  }
}

TEST(Ed25519Test, VerifyRejectsTamperingAndBadLengths) {
  auto priv = NewSigningKey();
  ASSERT_TRUE(priv.ok());
  ASSERT_TRUE(IsValidSigningKey(*priv));
  Bytes pub = PublicKeyOf(*priv);
  Bytes msg = ToBytes("register account");
  Bytes sig = Sign(*priv, msg);
  ASSERT_TRUE(Verify(pub, msg, sig));

  Bytes badSig = sig;
  badSig[10] ^= 1;
  Bytes badMsg = msg;
  badMsg[0] ^= 1;
  auto other = NewSigningKey();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(Verify(pub, msg, badSig));
  EXPECT_FALSE(Verify(pub, badMsg, sig));
  EXPECT_FALSE(Verify(PublicKeyOf(*other), msg, sig));
  EXPECT_FALSE(Verify(Bytes(31), msg, sig));
  EXPECT_FALSE(Verify(pub, msg, Bytes(sig.begin(), sig.end() - 1)));
  EXPECT_FALSE(Verify(pub, msg, {}));
}

// 32-byte little-endian encodings written as hex.
Bytes le(std::string_view hex) { return Hex(std::string(hex)); }

// S + L, little-endian (S < L, so the sum fits in 256 bits).
Bytes plusOrder(ByteView s) {
  static const Bytes kOrder =
      le("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Bytes out(32);
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = s[i] + kOrder[i] + carry;
    out[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  return out;
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(Ed25519Test, RefusesWeakKeysAndMalleableSignatures) {
  const Bytes identity = le("0100000000000000000000000000000000000000000000000000000000000000");
  const Bytes zero(32);
  // The forgery: a small-order key, R the identity point, S = 0. The plain
  // verification equation holds for it over any message.
  const Bytes forged = concat(identity, zero);
  const Bytes smallOrder[] = {
      identity,
      le("0000000000000000000000000000000000000000000000000000000000000000"),  // order 4
      le("0000000000000000000000000000000000000000000000000000000000000080"),  // order 4, -x
      le("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // order 2
      le("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),  // order 8
      le("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
      le("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
      le("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
      // y = p and y = p + 1: second encodings of 0 and of the identity.
      le("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      le("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
  };
  for (const auto& key : smallOrder) {
    SCOPED_TRACE(util::HexEncode(key));
    for (std::string_view msg : {"", "register", "any message at all"}) {
      EXPECT_FALSE(Verify(key, AsBytes(msg), forged));
      // Any small-order R with S = 0 as well.
      EXPECT_FALSE(Verify(key, AsBytes(msg), concat(smallOrder[0], zero)));
    }
  }

  auto priv = NewSigningKey();
  ASSERT_TRUE(priv.ok());
  Bytes pub = PublicKeyOf(*priv);
  Bytes msg = ToBytes("close lease L7");
  Bytes sig = Sign(*priv, msg);
  ASSERT_TRUE(Verify(pub, msg, sig));
  ByteView r = ByteView(sig).first(32), s = ByteView(sig).last(32);
  // S + L satisfies the same equation: a second signature for the message.
  EXPECT_FALSE(Verify(pub, msg, concat(r, plusOrder(s))));
  // A small-order R (with the honest key) is refused before any arithmetic.
  for (const auto& weakR : smallOrder) EXPECT_FALSE(Verify(pub, msg, concat(weakR, s)));
}

TEST(Ed25519Test, HonestKeysAreNeverRefused) {
  for (int i = 0; i < 300; ++i) {
    auto priv = NewSigningKey();
    ASSERT_TRUE(priv.ok());
    Bytes msg = ToBytes("message " + std::to_string(i));
    ASSERT_TRUE(Verify(PublicKeyOf(*priv), msg, Sign(*priv, msg))) << i;
  }
}

TEST(Ed25519Test, MalformedKeysGiveEmptyResults) {
  EXPECT_TRUE(SigningKeyFromSeed(Bytes(31)).empty());
  EXPECT_TRUE(PublicKeyOf(Bytes(32)).empty());
  EXPECT_TRUE(Sign(Bytes(32), AsBytes("m")).empty());
  Bytes priv = SigningKeyFromSeed(Bytes(32, 1));
  priv.back() ^= 1;  // public half no longer matches the seed
  EXPECT_FALSE(IsValidSigningKey(priv));
}

}  // namespace
}  // namespace lodestash::crypto
