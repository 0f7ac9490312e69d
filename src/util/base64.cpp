#include "util/base64.h"

#include <array>
#include <cstring>

namespace lodestash::util {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit group, so the encoder makes one
// table lookup per two characters.
struct PairTable {
  std::array<uint16_t, 4096> v{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      uint8_t hi = static_cast<uint8_t>(kAlphabet[i >> 6]);
      uint8_t lo = static_cast<uint8_t>(kAlphabet[i & 63]);
      v[i] = static_cast<uint16_t>(hi | lo << 8);  // little-endian byte order
    }
  }
};
constexpr PairTable kPairs;

// Decoding tables: the 6-bit value of a character already shifted into its
// place in the 24-bit group; bit 31 marks a character outside the alphabet so
// that errors of a whole run can be collected with one OR.
constexpr uint32_t kBad = 0x80000000u;
struct DecodeTables {
  std::array<uint32_t, 256> t[4]{};
  constexpr DecodeTables() {
    for (auto& table : t) table.fill(kBad);
    for (uint32_t i = 0; i < 64; ++i) {
      auto c = static_cast<uint8_t>(kAlphabet[i]);
      t[0][c] = i << 18;
      t[1][c] = i << 12;
      t[2][c] = i << 6;
      t[3][c] = i;
    }
  }
};
constexpr DecodeTables kDec;

const Error kErrLength = Error::New("illegal base64 data: length is not a multiple of 4");

Error illegalAt(size_t offset) {
  return Errorf("illegal base64 data at input byte {}", offset);
}

}  // namespace

void Base64EncodeTo(ByteView in, char* out) {
  const uint8_t* p = in.data();
  size_t n = in.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t g = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    uint16_t a = kPairs.v[g >> 12], b = kPairs.v[g & 0xfff];
    std::memcpy(out, &a, 2);
    std::memcpy(out + 2, &b, 2);
    out += 4;
  }
  size_t rest = n - i;
  if (rest == 1) {
    uint32_t g = uint32_t(p[i]) << 16;
    out[0] = kAlphabet[g >> 18];
    out[1] = kAlphabet[(g >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
  } else if (rest == 2) {
    uint32_t g = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out[0] = kAlphabet[g >> 18];
    out[1] = kAlphabet[(g >> 12) & 63];
    out[2] = kAlphabet[(g >> 6) & 63];
    out[3] = '=';
  }
}

std::string Base64Encode(ByteView in) {
  std::string out(Base64EncodedLen(in.size()), '\0');
  Base64EncodeTo(in, out.data());
  return out;
}

Result<Bytes> Base64Decode(std::string_view in) {
  size_t n = in.size();
  if (n == 0) return Bytes{};
  if (n % 4 != 0) return kErrLength;
  const auto* s = reinterpret_cast<const uint8_t*>(in.data());
  size_t pad = 0;
  if (s[n - 1] == '=') pad = s[n - 2] == '=' ? 2 : 1;
  size_t fullQuads = n / 4 - (pad ? 1 : 0);
  Bytes out(fullQuads * 3 + (pad ? 3 - pad : 0));
  uint8_t* o = out.data();

  // Full groups in runs; a bad character anywhere sets bit 31 of `acc`, and
  // only then is the run searched for the exact offset.
  constexpr size_t kRun = 64;
  size_t q = 0;
  while (q < fullQuads) {
    size_t end = std::min(fullQuads, q + kRun);
    uint32_t acc = 0;
    for (size_t k = q; k < end; ++k) {
      const uint8_t* c = s + 4 * k;
      uint32_t v = kDec.t[0][c[0]] | kDec.t[1][c[1]] | kDec.t[2][c[2]] | kDec.t[3][c[3]];
      acc |= v;
      o[0] = static_cast<uint8_t>(v >> 16);
      o[1] = static_cast<uint8_t>(v >> 8);
      o[2] = static_cast<uint8_t>(v);
      o += 3;
    }
    if (acc & kBad) {
      for (size_t i = 4 * q; i < 4 * end; ++i) {
        if (kDec.t[3][s[i]] & kBad) return illegalAt(i);
      }
    }
    q = end;
  }
  if (pad) {
    const uint8_t* c = s + 4 * fullQuads;
    size_t used = 4 - pad;  // characters carrying data in the last group
    uint32_t v = 0;
    for (size_t k = 0; k < used; ++k) {
      uint32_t d = kDec.t[3][c[k]];
      if (d & kBad) return illegalAt(4 * fullQuads + k);
      v |= d << (18 - 6 * k);
    }
    o[0] = static_cast<uint8_t>(v >> 16);
    if (used == 3) o[1] = static_cast<uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace lodestash::util
