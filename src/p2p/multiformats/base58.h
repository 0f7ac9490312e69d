// base58btc (Bitcoin alphabet): the text form of peer IDs and of multibase 'z'.
#pragma once

#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p {

std::string Base58Encode(ByteView in);
// Rejects characters outside the alphabet ("invalid base58 character").
util::Result<Bytes> Base58Decode(std::string_view text);

}  // namespace lodestash::p2p
