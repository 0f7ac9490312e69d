// Length-prefixed messages on a byte stream: uvarint(len) || bytes, as used
// by identify, the DHT and other libp2p protocols.
#pragma once

#include <optional>

#include "p2p/core/byte_stream.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p {

// A message longer than the reader's limit. Every layer that bounds a message
// (request framing included) reports this one value.
inline const util::Error ErrMessageTooLarge = util::Error::New("message too large");

// Writes uvarint(len) || msg in one write.
util::Status WriteLengthPrefixed(const util::Context& ctx, ByteStream& s, ByteView msg);

// Reads one message of at most maxBytes. Returns nullopt when the stream ends
// cleanly (ErrEndOfStream) before the first byte of a message; an end inside
// one is ErrUnexpectedEof, a longer one ErrMessageTooLarge (nothing is
// allocated). Other read errors are returned as they are.
util::Result<std::optional<Bytes>> ReadLengthPrefixed(const util::Context& ctx, ByteStream& s,
                                                      size_t maxBytes);

}  // namespace lodestash::p2p
