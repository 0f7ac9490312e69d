// Wrapping of the master and signing keys under the owner's passphrase:
// scrypt (N=32768, r=8, p=1) of the passphrase and a fresh salt gives the
// key-encryption key, which seals each key with Encrypt.
#pragma once

#include <optional>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::crypto {

inline constexpr uint64_t kScryptN = 32768;
inline constexpr uint64_t kScryptR = 8;
inline constexpr uint64_t kScryptP = 1;
// scrypt needs 128 * N * r = 32 MiB here; the ceiling leaves room above it.
inline constexpr uint64_t kScryptMaxMem = 64ull << 20;

// The 32-byte key-encryption key of passphrase and salt.
util::Result<Bytes> DeriveKeyEncryptionKey(std::string_view passphrase, ByteView salt);

struct WrappedKeys {
  Bytes salt;
  Bytes wrappedMasterKey;   // 60 bytes for a 32-byte master key
  Bytes wrappedSigningKey;  // 92 bytes for a 64-byte signing key
};

// Seals both keys under a key-encryption key made from a fresh salt.
util::Result<WrappedKeys> WrapKeys(std::string_view passphrase, ByteView masterKey,
                                   ByteView signingKey);

struct UnwrappedKeys {
  Bytes masterKey;
  std::optional<Bytes> signingKey;  // absent when none is stored or it fails to open
};

// Opens the wrapped keys. An error means the master key did not open: a wrong
// passphrase and a damaged wrapped key look the same. A signing key that does
// not open, or does not hold a consistent 64-byte Ed25519 key, is left out.
util::Result<UnwrappedKeys> UnwrapKeys(std::string_view passphrase, ByteView salt,
                                       ByteView wrappedMaster, ByteView wrappedSigning);

// UnwrapKeys after the derivation: opens the wrapped keys under a
// key-encryption key from DeriveKeyEncryptionKey, with the same results.
util::Result<UnwrappedKeys> UnwrapKeysWith(ByteView kek, ByteView wrappedMaster,
                                           ByteView wrappedSigning);

}  // namespace lodestash::crypto
