/*
 * Seals the master and signing keys under a key derived from a passphrase, and opens them again.
 * WrapKeys and UnwrapKeys both derive that key with the same fixed scrypt settings, and
 * UnwrapKeysWith does the opening for callers that already hold it. The two keys are treated
 * differently on opening: a bad master key fails the call, a bad signing key is merely left out.
 */
#include "crypto/keywrap.h"

#include <openssl/crypto.h>

#include "crypto/cryptostore.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"

namespace lodestash::crypto {
namespace {

// Wipes the key-encryption key when it goes out of scope.
struct Wiped {
  Bytes bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

util::Result<Bytes> DeriveKeyEncryptionKey(std::string_view passphrase, ByteView salt) {
  auto key =
      Scrypt(AsBytes(passphrase), salt, kScryptN, kScryptR, kScryptP, kKeySize, kScryptMaxMem);
  if (!key) return util::Error::Wrap(key.error(), "derive key-encryption key");
  return key;
}

util::Result<WrappedKeys> WrapKeys(std::string_view passphrase, ByteView masterKey,
                                   ByteView signingKey) {
  WrappedKeys out;
  // The salt is returned with the blobs and must be stored with them, since UnwrapKeys needs the
  // same one to derive the same key.
  LS_TRY(out.salt, NewSalt());
  LS_TRY(Bytes kekBytes, DeriveKeyEncryptionKey(passphrase, out.salt));
  // Held in Wiped from here on, so the early error returns below clear it as well.
  Wiped kek{std::move(kekBytes)};
  auto master = Encrypt(kek.bytes, masterKey);
  if (!master) return util::Error::Wrap(master.error(), "wrap master key");
  out.wrappedMasterKey = std::move(*master);
  auto signing = Encrypt(kek.bytes, signingKey);
  if (!signing) return util::Error::Wrap(signing.error(), "wrap signing key");
  out.wrappedSigningKey = std::move(*signing);
  return out;
}

util::Result<UnwrappedKeys> UnwrapKeys(std::string_view passphrase, ByteView salt,
                                       ByteView wrappedMaster, ByteView wrappedSigning) {
  LS_TRY(Bytes kekBytes, DeriveKeyEncryptionKey(passphrase, salt));
  Wiped kek{std::move(kekBytes)};
  return UnwrapKeysWith(kek.bytes, wrappedMaster, wrappedSigning);
}

util::Result<UnwrappedKeys> UnwrapKeysWith(ByteView kek, ByteView wrappedMaster,
                                           ByteView wrappedSigning) {
  UnwrappedKeys out;
  LS_TRY(out.masterKey, Decrypt(kek, wrappedMaster));
  // Every master key this program wraps is 32 bytes; anything else would
  // quietly select a weaker AES variant for all later encryption.
  if (out.masterKey.size() != kKeySize) {
    size_t got = out.masterKey.size();
    OPENSSL_cleanse(out.masterKey.data(), out.masterKey.size());
    return util::Errorf("unwrap master key: key is {} bytes, want {}", got, kKeySize);
  }
  // An empty blob means no signing key is stored, which is not an error.
  if (!wrappedSigning.empty()) {
    auto signing = Decrypt(kek, wrappedSigning);
    if (signing && IsValidSigningKey(*signing)) {
      out.signingKey = std::move(*signing);
    } else if (signing) {
      // It opened but its halves do not match, so it is cleared and signingKey stays empty.
      OPENSSL_cleanse(signing->data(), signing->size());
    }
  }
  return out;
}

}  // namespace lodestash::crypto
