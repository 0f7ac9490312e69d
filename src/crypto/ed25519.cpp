#include "crypto/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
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
