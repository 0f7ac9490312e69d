// RFC 4648 base32 without padding, the multibase 'b' form used by CIDv1 text.
// Encoding is lower case; decoding accepts either case.
#pragma once

#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p {

std::string Base32Encode(ByteView in);
// Rejects characters outside the alphabet, '=' padding, impossible lengths
// and non-zero trailing bits (each byte string has exactly one encoding).
util::Result<Bytes> Base32Decode(std::string_view text);

}  // namespace lodestash::p2p
