// How many bytes each side of an exchange reads for one message. Every
// message is bounded by what the exchange can legitimately carry, so a peer
// cannot make a box buffer more than that: a block exchange at most one
// block, a root index exchange at most one large root index, everything else
// a few small members.
//
// Both sides take their bound from LimitsFor: the answering side reads a
// request under `request`, the asking side a response under `response`
// (ReadRequest and ReadResponse in framing.h do this with the stream's
// protocol). Changing a limit here changes it for both.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "util/base64.h"

namespace lodestash::protocol {

// The largest block: one encrypted chunk, 1 MiB of plaintext plus the 12-byte
// nonce and the 16-byte tag of the encryption format.
inline constexpr size_t kMaxBlockBytes = (size_t{1} << 20) + 12 + 16;

// A store request or a retrieve answer: the block in base64 (1,398,140
// characters) and room for its few other members (a 64-character hash, an
// error text, white space or members a newer peer adds).
inline constexpr size_t kBlockMessageBytes = util::Base64EncodedLen(kMaxBlockBytes) + (4 << 10);

// Every message without data: the stat, reserve, retrieve and delete requests,
// the root index fetch request and the answers that carry at most an error
// text (a store error may quote a file path or two).
inline constexpr size_t kSmallMessageBytes = 16 << 10;

// A root index store request or fetch answer. The root index lists the chunk
// hashes of every manifest of a space, about 93 bytes of message per chunk:
// 256 MiB holds about 2.8 million chunks, a space of some 2.7 TiB.
inline constexpr size_t kRootIndexMessageBytes = size_t{256} << 20;

// How long the answering side waits for a whole request, by its size: a
// small one at once, a block at 25 KB/s or better, a large root index at
// about 150 KB/s or better.
inline constexpr std::chrono::seconds kSmallRequestTimeout{10};
inline constexpr std::chrono::seconds kBlockRequestTimeout{60};
inline constexpr std::chrono::seconds kRootIndexRequestTimeout{30 * 60};

// The most bytes read for one message of an exchange, by direction, and the
// time the answering side gives the request.
struct MessageLimits {
  size_t request = kSmallMessageBytes;   // read by the answering side
  size_t response = kSmallMessageBytes;  // read by the asking side
  std::chrono::seconds requestTimeout = kSmallRequestTimeout;
};

// The limits of the exchange named by protocolId (one of the kProtocol*
// identifiers of messages.h). Any other identifier gets kSmallMessageBytes
// both ways. Thread-safe; no allocation.
MessageLimits LimitsFor(std::string_view protocolId);

}  // namespace lodestash::protocol
