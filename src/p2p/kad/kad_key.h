// Kademlia key space: every peer ID and every content key is placed at the
// SHA-256 of its binary form, and closeness is the XOR of two such points read
// as a 256-bit big-endian number.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace lodestash::p2p::kad {

// Bucket size and reply size (k), and the number of requests a lookup keeps
// in flight (alpha).
inline constexpr size_t kBucketSize = 20;
inline constexpr size_t kAlpha = 3;

// Largest DHT message accepted or sent (the libp2p network message limit).
inline constexpr size_t kMaxMessageSize = 4 * 1024 * 1024;
// Longest content key accepted in GET_PROVIDERS and ADD_PROVIDER.
inline constexpr size_t kMaxProviderKeySize = 80;

using KadId = std::array<uint8_t, 32>;

// The position of a binary peer ID or content key in the key space.
KadId KadIdOf(std::string_view key);

// a XOR b.
KadId Distance(const KadId& a, const KadId& b);

// Number of leading bits a and b share (256 when equal).
int CommonPrefixLen(const KadId& a, const KadId& b);

// True when a is strictly closer to target than b.
bool Closer(const KadId& target, const KadId& a, const KadId& b);

// A binary peer ID as held throughout the DHT logic: the raw multihash bytes in
// a std::string, so it can key maps and compare cheaply.
using PeerKey = std::string;

// True when `key` is a well-formed content key: a multihash whose digest
// length matches the bytes that follow, or a binary CIDv1 wrapping one.
// (Peers parse these keys as CIDs; anything else is refused.)
bool IsValidContentKey(ByteView key);

}  // namespace lodestash::p2p::kad
