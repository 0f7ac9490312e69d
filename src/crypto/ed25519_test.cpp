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
