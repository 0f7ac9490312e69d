/*
 * Converts between bytes and base32 text through a small bit buffer: input is shifted in at the
 * low end and whole groups are taken from the top of the unread bits, whose number is kept in
 * bits. Bits already used are never cleared, only masked or cut off.
 */
#include "p2p/multiformats/base32.h"

namespace lodestash::p2p {
namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

int Value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}
}  // namespace

std::string Base32Encode(ByteView in) {
  std::string out;
  out.reserve((in.size() * 8 + 4) / 5);
  uint32_t buf = 0;
  int bits = 0;
  for (uint8_t b : in) {
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Pads the last group with zero bits on the right: the byte 0x66 gives 01100 and 11000, so "my".
  if (bits > 0) out.push_back(kAlphabet[(buf << (5 - bits)) & 31]);
  return out;
}

util::Result<Bytes> Base32Decode(std::string_view text) {
  // Unpadded lengths mod 8 of 1, 3 and 6 cannot come from whole bytes.
  size_t rem = text.size() % 8;
  if (rem == 1 || rem == 3 || rem == 6) {
    return util::Errorf("invalid base32 length {}", text.size());
  }
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buf = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = Value(text[i]);
    if (v < 0) return util::Errorf("invalid base32 character at offset {}", i);
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buf >> (bits - 8)));
      bits -= 8;
    }
  }
  // "mz" would also yield 0x66 but leaves the bits 01, so it is refused.
  if (bits > 0 && (buf & ((1u << bits) - 1)) != 0) {
    return util::Error::New("invalid base32: non-zero trailing bits");
  }
  return out;
}

}  // namespace lodestash::p2p
