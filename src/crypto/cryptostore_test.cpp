/*
 * Tests the blob format from both sides: stored vectors are opened with Decrypt, and fresh blobs
 * from Encrypt are measured, reopened and damaged. Expected sizes are written as plain numbers, so
 * a changed constant in the header shows up as a failure. Keys are random in most tests, so those
 * checks rest on properties rather than fixed ciphertext.
 */
#include "crypto/cryptostore.h"

#include <gtest/gtest.h>

#include "crypto/testdata_test_util.h"
#include "util/hex.h"

namespace lodestash::crypto {
namespace {

using testing::Hex;
using testing::LoadVectors;

Bytes Key() {
  // EXPECT is used because ASSERT needs a function returning void.
  auto k = NewRandomKey();
  EXPECT_TRUE(k.ok());
  return *k;
}

TEST(CryptostoreTest, RandomKeysAndSaltsHaveTheirSizesAndDiffer) {
  auto a = NewRandomKey(), b = NewRandomKey();
  auto s = NewSalt();
  ASSERT_TRUE(a.ok() && b.ok() && s.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(s->size(), 16u);
  EXPECT_NE(*a, *b);
}

TEST(CryptostoreTest, DecryptsPublishedGcmVectors) {
  for (const auto& v : LoadVectors("aes_gcm.json")) {
    SCOPED_TRACE(v["name"].get<std::string>());
    // Only Decrypt can be held to fixed vectors, since Encrypt chooses its own nonce.
    auto plain = Decrypt(Hex(v["key"]), Hex(v["blob"]));
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
    EXPECT_EQ(*plain, Hex(v["plaintext"]));
  }
}

TEST(CryptostoreTest, RoundTripsAndBlobLayout) {
  Bytes key = Key();
  // Empty input, sizes around the 16-byte AES block, and 1 MiB.
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    // Gives 5, 36, 67 and so on, cut to a byte. As 31 is odd, all 256 values occur before the
    // pattern repeats.
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 31 + 5);
    auto blob = Encrypt(key, plain);
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(blob->size(), n + 28);
    auto back = Decrypt(key, *blob);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(CryptostoreTest, SamePlaintextGivesDifferentBlobsAndHashes) {
  Bytes key = Key();
  Bytes chunk(4096, 0x42);
  auto a = Encrypt(key, chunk), b = Encrypt(key, chunk);
  ASSERT_TRUE(a.ok() && b.ok());
  // Only the random nonce makes the two differ, and through it the content hashes.
  EXPECT_NE(*a, *b);
  EXPECT_NE(ContentHash(*a), ContentHash(*b));
}

TEST(CryptostoreTest, DecryptFailures) {
  Bytes key = Key();
  auto blob = Encrypt(key, AsBytes("some secret chunk"));
  ASSERT_TRUE(blob.ok());
  Bytes flipped = *blob;
  // The 17-byte plaintext puts ciphertext at 12-28 and the tag at 29-44, so offset 20 is
  // ciphertext.
  flipped[20] ^= 0x01;
  Bytes flippedTag = *blob;
  flippedTag.back() ^= 0x80;
  // One byte less shifts the split: the last 16 bytes, now 28-43, are taken as the tag.
  Bytes truncated(blob->begin(), blob->end() - 1);
  Bytes otherKey = Key();

  const std::string kAuth = "decrypt: cipher: message authentication failed";
  // The lengths 11 and 12 sit on either side of a full nonce, and 27 is one short of nonce plus
  // tag. The 31-byte key comes with an intact blob, so only the key length can be the cause.
  struct Case {
    const char* name;
    Bytes key;
    Bytes blob;
    std::string want;
  } cases[] = {
      {"empty blob", key, {}, "ciphertext too short"},
      {"11 bytes", key, Bytes(11, 1), "ciphertext too short"},
      {"12 bytes", key, Bytes(12, 1), kAuth},
      {"27 bytes", key, Bytes(27, 1), kAuth},
      {"bit flipped in ciphertext", key, flipped, kAuth},
      {"bit flipped in tag", key, flippedTag, kAuth},
      {"truncated", key, truncated, kAuth},
      {"wrong key", otherKey, *blob, kAuth},
      {"key of 31 bytes", Bytes(31), *blob, "new cipher: invalid key size 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decrypt(c.key, c.blob);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    if (c.want == kAuth) {
      // The wrapped error must be recognizable as ErrAuthentication, not merely share its text.
      EXPECT_TRUE(util::Is(r.error(), ErrAuthentication));
    }
  }
}

TEST(CryptostoreTest, KeyLengthSelectsAesVariant) {
  for (size_t n : {16, 24, 32}) {
    Bytes key(n, 7);
    auto blob = Encrypt(key, AsBytes("x"));
    ASSERT_TRUE(blob.ok()) << n;
    EXPECT_TRUE(Decrypt(key, *blob).ok());
  }
  // 20 lies between two valid sizes and must be refused, not rounded to either.
  auto bad = Encrypt(Bytes(20), AsBytes("x"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "new cipher: invalid key size 20");
}

TEST(CryptostoreTest, ContentHashIsLowercaseHexSha256) {
  EXPECT_EQ(ContentHash(AsBytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Checks only the form: 64 lowercase hex digits.
  std::string h = ContentHash(Bytes(1000, 0xff));
  EXPECT_TRUE(util::IsLowerHex(h, 64)) << h;
}

}  // namespace
}  // namespace lodestash::crypto
