// Multihash: uvarint(function code) || uvarint(digest length) || digest.
#pragma once

#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p {

inline constexpr uint64_t kMultihashIdentity = 0x00;
inline constexpr uint64_t kMultihashSha256 = 0x12;

// The identity multihash of `data` (the data itself, prefixed).
Bytes MultihashIdentity(ByteView data);
// The sha2-256 multihash of `data` (34 bytes, "12 20" + SHA-256).
Bytes MultihashSha256(ByteView data);

struct MultihashView {
  uint64_t code;
  ByteView digest;
  size_t length;  // bytes the whole multihash takes
};

// Reads one multihash at the start of `in` (trailing bytes are left to the
// caller). Any function code is accepted; sha2-256 digests may be truncated.
util::Result<MultihashView> ReadMultihash(ByteView in);
// Decodes `in` as exactly one multihash with nothing after it.
util::Result<MultihashView> DecodeMultihash(ByteView in);

// SHA-256 of `data` (32 bytes).
Bytes Sha256Digest(ByteView data);

}  // namespace lodestash::p2p
