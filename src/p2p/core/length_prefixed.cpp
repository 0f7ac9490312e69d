/*
 * Frames messages on a byte stream with a varint length. The writer joins prefix and body in one
 * buffer; the reader decodes the prefix, checks it against the caller's limit and then reads
 * exactly that many bytes.
 */
#include "p2p/core/length_prefixed.h"

#include <fmt/format.h>

#include "p2p/multiformats/varint.h"

namespace lodestash::p2p {

util::Status WriteLengthPrefixed(const util::Context& ctx, ByteStream& s, ByteView msg) {
  Bytes out;
  out.reserve(msg.size() + kMaxVarintLen);
  AppendUvarint(out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  return s.Write(ctx, out);
}

util::Result<std::optional<Bytes>> ReadLengthPrefixed(const util::Context& ctx, ByteStream& s,
                                                      size_t maxBytes) {
  // The prefix is read a byte at a time so nothing after the message is consumed.
  uint64_t len = 0;
  for (int i = 0;; ++i) {
    // Bounds both the loop and the shift below when continuation bits keep coming.
    if (i == static_cast<int>(kMaxVarintLen)) return ErrVarintTooLong;
    uint8_t b;
    auto n = s.Read(ctx, std::span<uint8_t>(&b, 1));
    if (!n) {
      if (!util::Is(n.error(), ErrEndOfStream)) return n.error();
      if (i == 0) return std::optional<Bytes>();
      return ErrUnexpectedEof;
    }
    // Low seven bits come first: ac 02 gives 0x2c | 2 << 7 = 300.
    len |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  // Must precede the allocation below, since the peer chooses len.
  if (len > maxBytes) {
    return util::Error::WithCause(
        fmt::format("message too large ({} bytes, limit {})", len, maxBytes), ErrMessageTooLarge);
  }
  Bytes msg(len);
  LS_TRY_STATUS(ReadExactly(ctx, s, msg));
  return std::optional<Bytes>(std::move(msg));
}

}  // namespace lodestash::p2p
