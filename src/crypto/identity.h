// The peer identity key: an Ed25519 key kept unencrypted in "identity.key" in
// the data directory, in the libp2p private-key encoding (08 01 12 40 || the
// 64-byte private key, 68 bytes). It is independent of the recovery phrase.
#pragma once

#include <filesystem>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::crypto {

inline constexpr const char* kIdentityFileName = "identity.key";

// The libp2p private-key encoding of a 64-byte Ed25519 private key.
Bytes MarshalPrivateKey(ByteView privateKey64);

// The 64-byte Ed25519 private key in a libp2p private-key encoding. Accepts
// the 68-byte form and the older 96-byte form (seed || pub || pub) when both
// copies of the public key agree; the public key must match the seed.
util::Result<Bytes> UnmarshalPrivateKey(ByteView encoded);

// Loads the identity key from dataDir, creating it (directory 0700, file
// 0600) when the file does not exist. An existing file is never replaced,
// even when it cannot be decoded.
util::Result<Bytes> LoadOrCreate(const std::filesystem::path& dataDir);

}  // namespace lodestash::crypto
