/*
 * Writes and reads integers in groups of seven bits, low group first, with the top bit of a byte
 * saying that another follows. ByteReader puts a cursor over DecodeUvarint and moves it after a
 * successful read, so a failed read leaves the position unchanged.
 */
#include "p2p/multiformats/varint.h"

namespace lodestash::p2p {

// For 300 the first byte is 0xac (low bits 0x2c plus 0x80), then 300 >> 7 leaves 2, giving ac 02.
void AppendUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

Bytes EncodeUvarint(uint64_t v) {
  Bytes out;
  AppendUvarint(out, v);
  return out;
}

size_t UvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

util::Result<DecodedVarint> DecodeUvarint(ByteView in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // Nine groups hold 63 bits, so the shift below stays at 56 or less.
    if (i >= kMaxVarintLen) return ErrVarintTooLong;
    uint8_t b = in[i];
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // A last byte of zero is only minimal when it is the whole encoding.
      if (b == 0 && i > 0) return ErrVarintNotMinimal;
      return DecodedVarint{v, i + 1};
    }
  }
  // Nine continuation bytes cannot be completed by more input, so this is not a truncation.
  if (in.size() >= kMaxVarintLen) return ErrVarintTooLong;
  return ErrVarintTruncated;
}

util::Result<uint64_t> ByteReader::Uvarint() {
  LS_TRY(auto d, DecodeUvarint(in_.subspan(pos_)));
  pos_ += d.length;
  return d.value;
}

util::Result<ByteView> ByteReader::Take(size_t n) {
  // Comparing with what remains avoids pos_ + n, which could wrap for a huge n.
  if (n > Remaining()) {
    return util::Errorf("need {} bytes, {} left", n, Remaining());
  }
  ByteView v = in_.subspan(pos_, n);
  pos_ += n;
  return v;
}

}  // namespace lodestash::p2p
