/*
 * Seals and opens blobs with AES-GCM through OpenSSL, and supplies the random keys and salts and
 * the content hash used around them. Encrypt and Decrypt both pick the cipher from the key length
 * first, then work on one layout of nonce, ciphertext and tag. Failures come back as wrapped
 * errors, and every rejection of a blob with at least a full nonce carries ErrAuthentication.
 */
#include "crypto/cryptostore.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "crypto/hash.h"
#include "util/hex.h"

namespace lodestash::crypto {
namespace {

// Frees the context on every return path; OpenSSL also clears the key state held in it.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// The AES-GCM cipher for a key length, fetched once per process.
util::Result<const EVP_CIPHER*> GcmFor(size_t keyLen) {
  // The first call fetches all three ciphers, and later calls share them, so they are never freed.
  // A fetch that fails leaves its pointer null for the rest of the process, and each request for
  // that key length then ends at the null check below.
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  const EVP_CIPHER* c = nullptr;
  switch (keyLen) {
    case 16: c = aes128; break;
    case 24: c = aes192; break;
    case 32: c = aes256; break;
    default:
      return util::Wrapf(util::Errorf("invalid key size {}", keyLen), "new cipher");
  }
  if (!c) return util::Error::Wrap(OpenSslError("fetch AES-GCM"), "new cipher");
  return c;
}

// OpenSSL takes int lengths; larger inputs are refused rather than truncated.
constexpr size_t kMaxLen = INT_MAX - kBlobOverhead;

}  // namespace

util::Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return OpenSslError("random source");
  }
  return out;
}

util::Result<Bytes> NewRandomKey() {
  auto key = RandomBytes(kKeySize);
  if (!key) return util::Error::Wrap(key.error(), "generate key");
  return key;
}

util::Result<Bytes> NewSalt() {
  auto salt = RandomBytes(kSaltSize);
  if (!salt) return util::Error::Wrap(salt.error(), "generate salt");
  return salt;
}

util::Result<Bytes> Encrypt(ByteView key, ByteView plaintext) {
  LS_TRY(const EVP_CIPHER* cipher, GcmFor(key.size()));
  if (plaintext.size() > kMaxLen) {
    return util::Error::New("encrypt: plaintext too large");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Sets only the cipher. Key and nonce follow in a second init, once the nonce has been drawn
  // into the blob. GCM's default nonce length is already 12 bytes, so it needs no setting.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1) {
    return util::Error::Wrap(OpenSslError("init"), "new gcm");
  }

  // For 5 bytes of plaintext this is 33 bytes: nonce at 0-11, ciphertext at 12-16, tag at 17-32.
  Bytes blob(kNonceSize + plaintext.size() + kTagSize);
  uint8_t* nonce = blob.data();
  uint8_t* sealed = blob.data() + kNonceSize;
  // GCM loses both secrecy and integrity if a nonce repeats under one key, so each call draws a
  // new one.
  if (RAND_bytes(nonce, kNonceSize) != 1) {
    return util::Error::Wrap(OpenSslError("random source"), "generate nonce");
  }
  if (EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), nonce, nullptr) != 1) {
    return util::Error::Wrap(OpenSslError("set key"), "new gcm");
  }
  int len = 0;
  // With empty plaintext the update is skipped and len stays 0; the final step still yields a tag
  // over nothing.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), sealed, &len, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1) {
    return OpenSslError("encrypt");
  }
  int tail = 0;
  // The tag exists only after the final step. GCM adds no padding, so that step writes no bytes
  // and the tag starts right after the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), sealed + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          sealed + plaintext.size()) != 1) {
    return OpenSslError("encrypt");
  }
  return blob;
}

util::Result<Bytes> Decrypt(ByteView key, ByteView blob) {
  LS_TRY(const EVP_CIPHER* cipher, GcmFor(key.size()));
  // Under 12 bytes there is not even a nonce, which has its own message; 12 to 27 bytes count as
  // failed authentication.
  if (blob.size() < kNonceSize) return util::Error::New("ciphertext too short");
  if (blob.size() < kBlobOverhead) return util::Error::Wrap(ErrAuthentication, "decrypt");
  // Keeps the ciphertext length within the int that OpenSSL takes.
  if (blob.size() > kMaxLen + kBlobOverhead) return util::Error::Wrap(ErrAuthentication, "decrypt");

  ByteView nonce = blob.first(kNonceSize);
  // Offset 12 and length size - 28: a 33-byte blob gives 5 bytes.
  ByteView sealed = blob.subspan(kNonceSize, blob.size() - kBlobOverhead);
  ByteView tag = blob.last(kTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    return util::Error::Wrap(OpenSslError("init"), "new gcm");
  }
  Bytes plain(sealed.size());
  int len = 0;
  bool ok = true;
  if (!sealed.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(),
                           static_cast<int>(sealed.size())) == 1;
  }
  // The tag is checked only at the end; until then the buffer holds
  // unauthenticated bytes, which are wiped if the check fails.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                 const_cast<uint8_t*>(tag.data())) == 1;
  int tail = 0;
  // Succeeds only when the computed tag equals the one set above. Any earlier failure skips this
  // call and reaches the same wipe.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) == 1;
  if (!ok) {
    // Empties this thread's OpenSSL error queue, so a later failure does not report these stale
    // entries.
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return util::Error::Wrap(ErrAuthentication, "decrypt");
  }
  return plain;
}

std::string ContentHash(ByteView data) { return util::HexEncode(Sha256(data)); }

}  // namespace lodestash::crypto
