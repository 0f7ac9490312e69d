// The primitives of Noise_XX_25519_ChaChaPoly_SHA256, on OpenSSL EVP:
// X25519 key agreement, ChaCha20-Poly1305 with the Noise nonce layout, and
// the two-output HKDF of the Noise framework.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "util/bytes.h"
#include "util/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace lodestash::p2p::noise {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTagLen = 16;

struct Keypair {
  Bytes priv;  // 32 bytes
  Bytes pub;   // 32 bytes
};

// A fresh X25519 key pair from the system random source.
util::Result<Keypair> GenerateKeypair();
// The key pair of a given private key (tests use fixed keys).
util::Result<Keypair> KeypairFromPrivate(ByteView priv32);
// X25519(priv, pub). Fails for a peer key that yields the all-zero secret.
util::Result<Bytes> Dh(ByteView priv32, ByteView pub32);

Bytes Sha256(ByteView a, ByteView b = {});
// Noise HKDF with two outputs: prk = HMAC(ck, ikm), o1 = HMAC(prk, 01),
// o2 = HMAC(prk, o1 || 02).
std::pair<Bytes, Bytes> Hkdf2(ByteView ck, ByteView ikm);

// A ChaCha20-Poly1305 key with its message counter. The nonce is four zero
// bytes and the counter in little-endian; the counter never wraps.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;

  void SetKey(ByteView key32);
  bool HasKey() const { return hasKey_; }
  uint64_t Nonce() const { return n_; }

  // Appends ciphertext || tag of `plain` to `out`.
  util::Status EncryptTo(ByteView ad, ByteView plain, Bytes& out);
  // Encrypts the concatenation of `plain` as one message straight into
  // `out`, which must have room for the plaintext plus kTagLen bytes
  // (ciphertext, then tag). The pieces are read where they are, so a frame
  // header and its payload need not be copied together first.
  util::Status EncryptInto(ByteView ad, std::span<const ByteView> plain, uint8_t* out);
  // Decrypts `data` (ciphertext || tag) into `out` (resized to the plaintext).
  // A tag mismatch is an error and does not advance the counter.
  util::Status DecryptTo(ByteView ad, ByteView data, Bytes& out);
  // In-place variant: `buf` holds ciphertext || tag of `len` bytes; on success
  // its first len - 16 bytes are the plaintext.
  util::Status DecryptInPlace(ByteView ad, uint8_t* buf, size_t len) {
    return DecryptInto(ad, buf, len, buf);
  }
  // Decrypts ciphertext || tag of `len` bytes at `in` into `out`, which has
  // room for len - 16 bytes and is either `in` itself or does not overlap
  // it. On failure `out` holds unauthenticated bytes that must not be used.
  util::Status DecryptInto(ByteView ad, const uint8_t* in, size_t len, uint8_t* out);

 private:
  util::Status CheckNonce() const;
  std::array<uint8_t, 12> NonceBytes() const;
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const;
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> enc_, dec_;
  bool hasKey_ = false;
  uint64_t n_ = 0;
};

inline const util::Error ErrDecrypt = util::Error::New("noise: message authentication failed");

}  // namespace lodestash::p2p::noise
