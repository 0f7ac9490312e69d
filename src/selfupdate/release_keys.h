// The public keys that sign releases, and the detached signature format.
//
// A release archive is accepted only when a signature over its exact bytes
// verifies with one of the build's release keys (Ed25519). The keys come
// from the CMake cache setting LODESTASH_RELEASE_PUBKEYS (64 hex characters
// each, separated by ';' or ','); a build without any refuses every update.
// The signature travels beside the archive at "<archive URL>.sig" as 64 raw
// bytes or 128 hex characters (surrounding whitespace allowed), which is what
// tools/release-sign writes.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "util/bytes.h"

namespace lodestash::selfupdate {

// The longest signature file read; anything larger is malformed.
inline constexpr size_t kMaxSignatureFileBytes = 1024;

// The release public keys compiled into this build (32 bytes each); empty
// when the build has none. Thread-safe.
const std::vector<Bytes>& BuildReleaseKeys();

// Parses a list of hex public keys separated by ';', ',' or whitespace.
// nullopt when an entry is not 64 hex characters.
std::optional<std::vector<Bytes>> ParseReleaseKeys(std::string_view list);

// The 64-byte signature in a signature file, or nullopt when the file is
// neither 64 raw bytes nor 128 hex characters (after trimming whitespace).
std::optional<Bytes> ParseSignatureFile(std::string_view file);

// True when `signature` over `archive` verifies with one of `keys`.
bool VerifyRelease(const std::vector<Bytes>& keys, ByteView archive, ByteView signature);

}  // namespace lodestash::selfupdate
