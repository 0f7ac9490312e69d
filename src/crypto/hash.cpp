/*
 * Computes digests, HMACs and derived keys by driving OpenSSL's EVP, HMAC and KDF interfaces.
 * One-shot and streaming hashing share one cached SHA-256 object, and both HMAC variants go
 * through a helper that takes the digest as an argument. Hashes and HMACs return plain bytes,
 * while the key derivations return a Result whose OpenSSL failures are worded by OpenSslError.
 * OpenSSL queues errors per thread, so the HMAC helper and OpenSslError empty that queue to keep
 * an old entry out of a later message.
 */
#include "crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <string>

namespace lodestash::crypto {
namespace {

// Fetched once: implicit fetches by name on every call cost more than hashing
// a small message.
const EVP_MD* Sha256Md() {
  // Initialised once even when threads race to the first call. The reference is kept for the life
  // of the process, so callers must not free it.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const EVP_MD* Sha512Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}

Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // HMAC() only fails on allocation failure or an unusable digest, neither
  // of which a caller could handle; an empty result makes it visible.
  static const uint8_t kEmpty = 0;
  // An empty view may hold a null pointer, so an empty key is passed as a real address with length
  // 0; the byte behind it is not read.
  if (!HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
            data.data(), data.size(), out.data(), &len)) {
    ERR_clear_error();
    return {};
  }
  out.resize(len);
  return out;
}

}  // namespace

util::Error OpenSslError(std::string_view what) {
  // Takes the oldest queued code. Zero means the queue was empty, and the message is then just
  // "hkdf failed" for a what of "hkdf".
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return util::Errorf("{} failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return util::Errorf("{}: {}", what, buf);
}

Bytes Sha256(ByteView data) {
  Bytes out(kSha256Size);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, Sha256Md(), nullptr);
  return out;
}

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx, Sha256Md(), nullptr);
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it. A
// moved-from hasher has a null state_, so it may only be destroyed or assigned to.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(ByteView data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

Bytes Sha256Hasher::Finish() {
  Bytes out(kSha256Size);
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  // A finalised context takes no more input until it is initialised again.
  EVP_DigestInit_ex(state_->ctx, Sha256Md(), nullptr);
  return out;
}

Bytes HmacSha256(ByteView key, ByteView data) { return Hmac(Sha256Md(), key, data); }
Bytes HmacSha512(ByteView key, ByteView data) { return Hmac(Sha512Md(), key, data); }

util::Result<Bytes> HkdfSha256(ByteView inputKey, ByteView salt, ByteView info, size_t length) {
  // HKDF numbers its 32-byte blocks with a single byte, so 8160 bytes pass and 8161 are refused.
  if (length > 255 * kSha256Size) return util::Errorf("hkdf: requested {} bytes, at most {}", length, 255 * kSha256Size);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return OpenSslError("hkdf");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the KDF, so this one can be dropped on both paths.
  EVP_KDF_free(kdf);
  if (!ctx) return OpenSslError("hkdf");
  char digest[] = "SHA256";
  // The salt parameter is left out when empty: HKDF-Extract then keys HMAC
  // with the empty string, which equals the RFC's zero-filled default.
  OSSL_PARAM params[5];
  // With a salt, four parameters and the end marker fill all five slots; without one, the marker
  // lands at index 3.
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(inputKey.data()), inputKey.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return OpenSslError("hkdf");
  return out;
}

util::Result<Bytes> Pbkdf2HmacSha512(ByteView password, ByteView salt, int iterations,
                                     size_t length) {
  Bytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, Sha512Md(),
                        static_cast<int>(length), out.data()) != 1) {
    return OpenSslError("pbkdf2");
  }
  return out;
}

util::Result<Bytes> Scrypt(ByteView password, ByteView salt, uint64_t n, uint64_t r, uint64_t p,
                           size_t length, uint64_t maxMemBytes) {
  Bytes out(length);
  // A maxMemBytes of 0 selects OpenSSL's default ceiling, not an unlimited one.
  if (EVP_PBE_scrypt(reinterpret_cast<const char*>(password.data()), password.size(),
                     salt.data(), salt.size(), n, r, p, maxMemBytes, out.data(),
                     out.size()) != 1) {
    return OpenSslError("scrypt");
  }
  return out;
}

}  // namespace lodestash::crypto
