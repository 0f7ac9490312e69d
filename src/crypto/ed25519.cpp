#include "crypto/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "crypto/cryptostore.h"

namespace lodestash::crypto {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

Pkey FromSeed(ByteView seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// Little-endian 256-bit numbers, compared from the most significant byte.
using U256 = std::array<uint8_t, 32>;

bool lessThan(const uint8_t* a, const U256& b) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// The field prime p = 2^255 - 19.
constexpr U256 kP = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
// The group order L = 2^252 + 27742317777372353535851937790883648493.
constexpr U256 kL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The y coordinates of the eight points of small order (the curve's torsion
// subgroup): 1 (the identity), p-1 (order 2), 0 (order 4, both signs of x)
// and the pair y8, p-y8 (order 8). Multiplying any of them by the cofactor
// gives the identity, so with one of them as the key (or as R) a "signature"
// can verify over messages the key holder never signed.
constexpr U256 kSmallOrderY[] = {
    {0x00},
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

// A point encoding that names a point in exactly one way (y below p) and a
// point outside the small subgroup. Honest keys and R values always pass:
// they are multiples of the base point, written canonically.
bool isStrongPoint(const uint8_t* enc) {
  U256 y;
  std::copy(enc, enc + 32, y.begin());
  y[31] &= 0x7f;  // the top bit carries the sign of x
  if (!lessThan(y.data(), kP)) return false;
  for (const U256& bad : kSmallOrderY) {
    if (y == bad) return false;
  }
  return true;
}

}  // namespace

Bytes SigningKeyFromSeed(ByteView seed32) {
  if (seed32.size() != kEd25519SeedSize) return {};
  Pkey key = FromSeed(seed32);
  Bytes out(seed32.begin(), seed32.end());
  out.resize(kEd25519PrivateKeySize);
  size_t len = kEd25519PublicKeySize;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data() + kEd25519SeedSize, &len) != 1) {
    ERR_clear_error();
    return {};
  }
  return out;
}

util::Result<Bytes> NewSigningKey() {
  LS_TRY(Bytes seed, RandomBytes(kEd25519SeedSize));
  Bytes key = SigningKeyFromSeed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (key.empty()) return util::Error::New("ed25519 key generation failed");
  return key;
}

Bytes PublicKeyOf(ByteView privateKey64) {
  if (privateKey64.size() != kEd25519PrivateKeySize) return {};
  ByteView pub = privateKey64.last(kEd25519PublicKeySize);
  return Bytes(pub.begin(), pub.end());
}

bool IsValidSigningKey(ByteView privateKey64) {
  if (privateKey64.size() != kEd25519PrivateKeySize) return false;
  Bytes derived = SigningKeyFromSeed(privateKey64.first(kEd25519SeedSize));
  bool ok = !derived.empty() && std::equal(derived.begin(), derived.end(), privateKey64.begin());
  OPENSSL_cleanse(derived.data(), derived.size());
  return ok;
}

Bytes Sign(ByteView privateKey64, ByteView message) {
  if (privateKey64.size() != kEd25519PrivateKeySize) return {};
  Pkey key = FromSeed(privateKey64.first(kEd25519SeedSize));
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(kEd25519SignatureSize);
  size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    ERR_clear_error();
    return {};
  }
  return sig;
}

bool Verify(ByteView publicKey32, ByteView message, ByteView signature) {
  if (publicKey32.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  // Checked here rather than trusted to the library: a small-order key with
  // an identity R and S = 0 passes the plain verification equation for every
  // message, and an S of L or more, or a second encoding of a point, would
  // give one signed message several valid signatures.
  if (!isStrongPoint(publicKey32.data()) || !isStrongPoint(signature.data()) ||
      !lessThan(signature.data() + 32, kL)) {
    return false;
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey32.data(),
                                       publicKey32.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = key && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace lodestash::crypto
