// Standard base64 (RFC 4648 alphabet, '=' padding): the byte-string form of
// every JSON message and record.
#pragma once

#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::util {

// Length of the encoding of n bytes.
constexpr size_t Base64EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

// Writes the encoding of `in` to `out`, which must have room for
// Base64EncodedLen(in.size()) characters.
void Base64EncodeTo(ByteView in, char* out);

std::string Base64Encode(ByteView in);

// Decodes padded standard base64. Rejects a length that is not a multiple of
// four, characters outside the alphabet (including line breaks) and '='
// anywhere but in the last one or two places. Unused low bits of the last
// character are not checked, as in the common decoders peers use.
Result<Bytes> Base64Decode(std::string_view in);

}  // namespace lodestash::util
