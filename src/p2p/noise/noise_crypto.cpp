/*
 * Wraps OpenSSL for the X25519, SHA-256, HKDF and ChaCha20-Poly1305 steps of Noise. The key and
 * hash functions keep no state between calls, while CipherState holds a key and a message counter
 * from which each nonce is built. SetKey must come before the first message. Sealing and opening
 * advance the same counter, so one CipherState serves one direction, and the peer must open
 * messages in the order they were sealed.
 */
#include "p2p/noise/noise_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

namespace lodestash::p2p::noise {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes Hmac(ByteView key, ByteView a, ByteView b = {}) {
  // HMAC over the concatenation a || b without copying.
  Bytes out(32);
  unsigned int len = 0;
  if (b.empty()) {
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), a.data(), a.size(), out.data(),
         &len);
    return out;
  }
  // The one-shot HMAC call takes a single buffer, so two parts are joined first.
  Bytes msg(a.begin(), a.end());
  msg.insert(msg.end(), b.begin(), b.end());
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(),
       &len);
  return out;
}

}  // namespace

util::Result<Keypair> KeypairFromPrivate(ByteView priv32) {
  if (priv32.size() != kKeyLen) return util::Error::New("x25519: private key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv32.data(), priv32.size()));
  Bytes pub(32);
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1) {
    return util::Error::New("x25519: cannot derive public key");
  }
  return Keypair{Bytes(priv32.begin(), priv32.end()), std::move(pub)};
}

util::Result<Keypair> GenerateKeypair() {
  Bytes priv(kKeyLen);
  // Only a return of 1 means the bytes are random, so any other result yields no key.
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) {
    return util::Error::New("x25519: random source failed");
  }
  return KeypairFromPrivate(priv);
}

util::Result<Bytes> Dh(ByteView priv32, ByteView pub32) {
  if (priv32.size() != kKeyLen || pub32.size() != kKeyLen) {
    return util::Error::New("x25519: keys must be 32 bytes");
  }
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv32.data(), priv32.size()));
  Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub32.data(), pub32.size()));
  if (!priv || !pub) return util::Error::New("x25519: bad key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Bytes out(32);
  // Passes the room in out to OpenSSL and comes back as the number of bytes written.
  size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret (a low-order peer key).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    return util::Error::New("x25519: key agreement failed");
  }
  return out;
}

// Hashes a followed by b as one stream, so the boundary leaves no trace: "ab" with "c" gives the
// same digest as "abc" with an empty b.
Bytes Sha256(ByteView a, ByteView b) {
  Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// HKDF with ck as the salt and no info: the first output is the HMAC of byte 1 under prk, the
// second that of the first output followed by byte 2.
std::pair<Bytes, Bytes> Hkdf2(ByteView ck, ByteView ikm) {
  Bytes prk = Hmac(ck, ikm);
  const uint8_t one = 1, two = 2;
  Bytes o1 = Hmac(prk, ByteView(&one, 1));
  Bytes o2 = Hmac(prk, o1, ByteView(&two, 1));
  return {std::move(o1), std::move(o2)};
}

void CipherState::CtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

CipherState::CipherState() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {}
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

void CipherState::SetKey(ByteView key32) {
  // The key is loaded once; each message only sets a new nonce.
  EVP_EncryptInit_ex(enc_.get(), EVP_chacha20_poly1305(), nullptr, key32.data(), nullptr);
  EVP_DecryptInit_ex(dec_.get(), EVP_chacha20_poly1305(), nullptr, key32.data(), nullptr);
  hasKey_ = true;
  // Restarting at 0 is only sound with a fresh key, since the same key and nonce must not seal two
  // messages.
  n_ = 0;
}

std::array<uint8_t, 12> CipherState::NonceBytes() const {
  std::array<uint8_t, 12> nonce{};
  // Four zero bytes, then the counter in little-endian order: n_ = 258 (0x0102) puts 2 in byte 4
  // and 1 in byte 5.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n_ >> (8 * i));
  return nonce;
}

util::Status CipherState::CheckNonce() const {
  if (!hasKey_) return util::Error::New("noise: cipher has no key");
  // 2^64 - 1 is reserved; the connection must end before reaching it.
  if (n_ == UINT64_MAX) return util::Error::New("noise: nonce exhausted");
  return util::Ok();
}

// Appends to out, so a caller can put a length prefix there first; a failure restores the old
// size. plain must not point into out, as the resize may move its storage.
util::Status CipherState::EncryptTo(ByteView ad, ByteView plain, Bytes& out) {
  size_t start = out.size();
  out.resize(start + plain.size() + kTagLen);
  auto st = EncryptInto(ad, std::span<const ByteView>(&plain, 1), out.data() + start);
  if (!st) out.resize(start);
  return st;
}

// Seals all pieces as one message under one nonce and tag. out needs room for their total size
// plus kTagLen.
util::Status CipherState::EncryptInto(ByteView ad, std::span<const ByteView> plain, uint8_t* out) {
  LS_TRY_STATUS(CheckNonce());
  auto nonce = NonceBytes();
  int len = 0;
  EVP_CIPHER_CTX* c = enc_.get();
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            (ad.empty() ||
             EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1);
  size_t done = 0;
  for (ByteView piece : plain) {
    if (!ok) break;
    if (piece.empty()) continue;
    ok = EVP_EncryptUpdate(c, out + done, &len, piece.data(), static_cast<int>(piece.size())) == 1;
    // ChaCha20 output is as long as its input, so pieces of 100 and 20 bytes land at offsets 0 and
    // 100, and the tag at 120.
    done += piece.size();
  }
  ok = ok && EVP_EncryptFinal_ex(c, out + done, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + done) == 1;
  if (!ok) return util::Error::New("noise: encryption failed");
  ++n_;
  return util::Ok();
}

// Plaintext reaches out before the tag is checked in the final step, so out must not be used when
// this fails.
util::Status CipherState::DecryptInto(ByteView ad, const uint8_t* in, size_t len, uint8_t* out) {
  LS_TRY_STATUS(CheckNonce());
  // Keeps the subtraction below from wrapping; a length of exactly kTagLen is an empty message
  // whose tag is still checked.
  if (len < kTagLen) return ErrDecrypt;
  auto nonce = NonceBytes();
  size_t plainLen = len - kTagLen;
  int outl = 0;
  EVP_CIPHER_CTX* c = dec_.get();
  // The tag stays where it is: the plaintext written (in place or not) ends
  // before it. Final writes nothing for this cipher.
  bool ok =
      EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      (ad.empty() ||
       EVP_DecryptUpdate(c, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) == 1) &&
      (plainLen == 0 || EVP_DecryptUpdate(c, out, &outl, in, static_cast<int>(plainLen)) == 1) &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, const_cast<uint8_t*>(in + plainLen)) ==
          1 &&
      EVP_DecryptFinal_ex(c, out + plainLen, &outl) == 1;
  if (!ok) return ErrDecrypt;
  // Moves on only after the tag matched, so a frame sent twice fails the second time: it was
  // sealed under the earlier nonce.
  ++n_;
  return util::Ok();
}

util::Status CipherState::DecryptTo(ByteView ad, ByteView data, Bytes& out) {
  // Works on a copy, so out keeps its old contents on failure and is replaced, not appended to, on
  // success.
  Bytes buf(data.begin(), data.end());
  LS_TRY_STATUS(DecryptInPlace(ad, buf.data(), buf.size()));
  buf.resize(buf.size() - kTagLen);
  out = std::move(buf);
  return util::Ok();
}

}  // namespace lodestash::p2p::noise
