// Random keys and salts, the one encryption format of the system and the
// content hash that names every encrypted object.
//
// Encrypted blob: nonce (12 random bytes) | AES-GCM ciphertext | tag (16 bytes),
// no associated data, so a blob is always exactly 28 bytes longer than its
// plaintext. Content hash: lowercase hex SHA-256 of the bytes given.
#pragma once

#include <string>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::crypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kBlobOverhead = kNonceSize + kTagSize;

// The text Decrypt wraps when a blob fails authentication.
inline const util::Error ErrAuthentication =
    util::Error::New("cipher: message authentication failed");

// n bytes from the system's cryptographic random source.
util::Result<Bytes> RandomBytes(size_t n);

// 32 random bytes; "generate key: %w".
util::Result<Bytes> NewRandomKey();
// 16 random bytes; "generate salt: %w".
util::Result<Bytes> NewSalt();

// Seals plaintext under key (16, 24 or 32 bytes select AES-128/192/256) with a
// fresh random nonce. The blob is produced in one buffer.
util::Result<Bytes> Encrypt(ByteView key, ByteView plaintext);

// Opens a blob made by Encrypt. Never returns partial plaintext: a blob that
// fails authentication gives "decrypt: cipher: message authentication failed".
util::Result<Bytes> Decrypt(ByteView key, ByteView blob);

// Lowercase hex SHA-256 of data, 64 characters.
std::string ContentHash(ByteView data);

}  // namespace lodestash::crypto
