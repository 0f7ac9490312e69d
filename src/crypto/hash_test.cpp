/*
 * Checks the hash and key-derivation functions against published results, partly written inline
 * and partly loaded from JSON vector files. Beyond the vectors it covers streaming in uneven
 * pieces, reuse of a hasher after Finish, and the two refusals a caller can provoke: too long an
 * HKDF output and too low a scrypt memory ceiling.
 */
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include "crypto/testdata_test_util.h"
#include "util/hex.h"

namespace lodestash::crypto {
namespace {

using testing::Hex;
using testing::LoadVectors;

TEST(Sha256Test, KnownDigestsAndStreamingAgrees) {
  // FIPS 180-2 examples.
  EXPECT_EQ(util::HexEncode(Sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::HexEncode(Sha256(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Bytes data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  Sha256Hasher h;
  // The pieces straddle SHA-256's 64-byte blocks: 1 byte leaves a partial block, 65 more bring the
  // total to 66 and cross a boundary, and the remaining 99934 start with 2 bytes still buffered.
  h.Update(ByteView(data).first(1));
  h.Update(ByteView(data).subspan(1, 65));
  h.Update(ByteView(data).subspan(66));
  EXPECT_EQ(h.Finish(), Sha256(data));
  // Finish resets, so the hasher is reusable.
  h.Update(AsBytes("abc"));
  EXPECT_EQ(h.Finish(), Sha256(AsBytes("abc")));
}

TEST(HmacTest, Rfc4231Case2) {
  ByteView key = AsBytes("Jefe");
  ByteView data = AsBytes("what do ya want for nothing?");
  EXPECT_EQ(util::HexEncode(HmacSha256(key, data)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(util::HexEncode(HmacSha512(key, data)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
}

TEST(HkdfTest, Rfc5869Vectors) {
  for (const auto& v : LoadVectors("hkdf.json")) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto okm = HkdfSha256(Hex(v["ikm"]), Hex(v["salt"]), Hex(v["info"]), v["length"].get<size_t>());
    ASSERT_TRUE(okm.ok()) << okm.error().Message();
    EXPECT_EQ(*okm, Hex(v["okm"]));
  }
  // One byte past the limit of 8160, so the length check refuses it before OpenSSL is involved.
  EXPECT_FALSE(HkdfSha256(AsBytes("k"), {}, {}, 255 * 32 + 1).ok());
}

TEST(ScryptTest, Rfc7914Vectors) {
  for (const auto& v : LoadVectors("scrypt.json")) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto dk = Scrypt(AsBytes(v["password"].get<std::string>()), AsBytes(v["salt"].get<std::string>()),
                     v["n"], v["r"], v["p"], 64, 64ull << 20);
    ASSERT_TRUE(dk.ok()) << dk.error().Message();
    EXPECT_EQ(*dk, Hex(v["dk"]));
  }
}

TEST(ScryptTest, RefusesMoreMemoryThanAllowed) {
  // N=32768, r=8 needs 32 MiB: a 16 MiB ceiling must refuse, not allocate.
  auto dk = Scrypt(AsBytes("pw"), AsBytes("salt"), 32768, 8, 1, 32, 16ull << 20);
  ASSERT_FALSE(dk.ok());
  EXPECT_NE(dk.error().Message().find("scrypt"), std::string::npos);
}

}  // namespace
}  // namespace lodestash::crypto
