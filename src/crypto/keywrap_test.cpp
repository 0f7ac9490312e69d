/*
 * Tests passphrase wrapping from derivation to opening. One test pins the derived key to an
 * independently computed value, since changed scrypt settings would make stored keys impossible to
 * open. The others wrap fresh random keys or seal chosen contents by hand, then check which
 * failures are errors and which only leave the signing key out.
 */
#include "crypto/keywrap.h"

#include <gtest/gtest.h>

#include "crypto/cryptostore.h"
#include "crypto/ed25519.h"
#include "util/hex.h"

namespace lodestash::crypto {
namespace {

TEST(KeywrapTest, KeyEncryptionKeyUsesTheFixedScryptParameters) {
  Bytes salt(16);
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(i);
  // Computed independently with Python: hashlib.scrypt(N=32768, r=8, p=1).
  auto kek = DeriveKeyEncryptionKey("correct horse", salt);
  ASSERT_TRUE(kek.ok()) << kek.error().Message();
  EXPECT_EQ(util::HexEncode(*kek),
            "5c662628ac4eb1068a287e2aa2a202ae248e98db04d61d3327e7342db6ec7097");
}

struct Keys {
  Bytes master, signing;
  WrappedKeys wrapped;
};

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one.
Keys WrapFresh(std::string_view passphrase) {
  Keys k;
  k.master = *NewRandomKey();
  k.signing = *NewSigningKey();
  auto w = WrapKeys(passphrase, k.master, k.signing);
  EXPECT_TRUE(w.ok());
  k.wrapped = *w;
  return k;
}

TEST(KeywrapTest, WrapThenUnwrapGivesBothKeysBack) {
  Keys k = WrapFresh("pässphrase with spaces ");
  EXPECT_EQ(k.wrapped.salt.size(), 16u);
  // Sealing adds 28 bytes to each key: 32 + 28 = 60 here and 64 + 28 = 92 below.
  EXPECT_EQ(k.wrapped.wrappedMasterKey.size(), 60u);
  EXPECT_EQ(k.wrapped.wrappedSigningKey.size(), 92u);

  auto u = UnwrapKeys("pässphrase with spaces ", k.wrapped.salt, k.wrapped.wrappedMasterKey,
                      k.wrapped.wrappedSigningKey);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->masterKey, k.master);
  ASSERT_TRUE(u->signingKey.has_value());
  EXPECT_EQ(*u->signingKey, k.signing);
}

TEST(KeywrapTest, UnwrapOutcomes) {
  Keys k = WrapFresh("right");
  Bytes damagedSigning = k.wrapped.wrappedSigningKey;
  // A single flipped bit is enough for the blob to fail to open.
  damagedSigning[30] ^= 4;
  Bytes damagedMaster = k.wrapped.wrappedMasterKey;
  damagedMaster[0] ^= 4;

  // The master key fails to open: an error that callers word themselves.
  for (auto [pass, master] : {std::pair<std::string_view, Bytes>{"wrong", k.wrapped.wrappedMasterKey},
                              {"right", damagedMaster}}) {
    auto u = UnwrapKeys(pass, k.wrapped.salt, master, k.wrapped.wrappedSigningKey);
    ASSERT_FALSE(u.ok());
    // A wrong passphrase and a damaged blob must give the same error kind, as nothing in the data
    // can tell them apart.
    EXPECT_TRUE(util::Is(u.error(), ErrAuthentication));
  }

  // The signing key is missing or fails to open: the master key still opens.
  for (const Bytes& signing : {Bytes{}, damagedSigning}) {
    auto u = UnwrapKeys("right", k.wrapped.salt, k.wrapped.wrappedMasterKey, signing);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->masterKey, k.master);
    EXPECT_FALSE(u->signingKey.has_value());
  }
}

TEST(KeywrapTest, InconsistentUnwrappedKeysAreRefused) {
  Bytes salt = *NewSalt();
  // Derived from the passphrase and salt given to UnwrapKeys below, so these blobs open properly
  // and only the checks on their contents can object.
  Bytes kek = *DeriveKeyEncryptionKey("pw", salt);
  Bytes shortMaster = *Encrypt(kek, Bytes(16, 1));
  Bytes okMaster = *Encrypt(kek, Bytes(32, 1));
  Bytes badSigning = *Encrypt(kek, Bytes(64, 2));  // public half is not of the seed

  auto u = UnwrapKeys("pw", salt, shortMaster, {});
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Message(), "unwrap master key: key is 16 bytes, want 32");

  auto v = UnwrapKeys("pw", salt, okMaster, badSigning);
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->signingKey.has_value());
}

}  // namespace
}  // namespace lodestash::crypto
