// Multiformats unsigned varints (LEB128, least-significant group first).
// Multiformats values (multihash, multiaddr codes, CIDs) must use the minimal
// form and at most 9 bytes; decoders here enforce both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p {

inline constexpr size_t kMaxVarintLen = 9;

inline const util::Error ErrVarintTooLong = util::Error::New("varint too long");
inline const util::Error ErrVarintNotMinimal = util::Error::New("varint not minimally encoded");
inline const util::Error ErrVarintTruncated = util::Error::New("varint truncated");

// Appends the minimal encoding of `v` to `out`. Values must be below 2^63.
void AppendUvarint(Bytes& out, uint64_t v);
Bytes EncodeUvarint(uint64_t v);
// Number of bytes the encoding of `v` takes.
size_t UvarintSize(uint64_t v);

struct DecodedVarint {
  uint64_t value;
  size_t length;  // bytes consumed
};

// Decodes a varint at the start of `in`, rejecting truncated, over-long and
// non-minimal encodings.
util::Result<DecodedVarint> DecodeUvarint(ByteView in);

// A cursor over a byte buffer for reading varint-framed structures.
class ByteReader {
 public:
  explicit ByteReader(ByteView in) : in_(in) {}
  bool Empty() const { return pos_ >= in_.size(); }
  size_t Remaining() const { return in_.size() - pos_; }
  util::Result<uint64_t> Uvarint();
  // The next `n` bytes, or an error when fewer remain.
  util::Result<ByteView> Take(size_t n);
  ByteView Rest() const { return in_.subspan(pos_); }

 private:
  ByteView in_;
  size_t pos_ = 0;
};

}  // namespace lodestash::p2p
