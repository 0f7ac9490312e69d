/*
 * Converts between bytes and base58 text by treating the input as one big number and changing its
 * base digit by digit. Leading zero bytes carry no value in a number, so they are counted apart
 * and written as '1' each. Every input symbol passes over all digits so far, so the time grows
 * with the square of the length.
 */
#include "p2p/multiformats/base58.h"

#include <array>

namespace lodestash::p2p {
namespace {

constexpr std::string_view kAlphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> MakeIndex() {
  std::array<int8_t, 256> idx{};
  // Zero cannot mark a missing character, as it is the value of '1'.
  for (auto& v : idx) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) idx[static_cast<uint8_t>(kAlphabet[i])] = i;
  return idx;
}
constexpr auto kIndex = MakeIndex();

}  // namespace

std::string Base58Encode(ByteView in) {
  size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits;
  digits.reserve((in.size() - zeros) * 138 / 100 + 1);
  for (size_t i = zeros; i < in.size(); ++i) {
    uint32_t carry = in[i];
    // Multiplies the number by 256 and adds the new byte. Bytes 00 FF give digits 23 and 4, and so
    // "15Q".
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = carry % 58;
      carry /= 58;
    }
    while (carry) {
      digits.push_back(carry % 58);
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

util::Result<Bytes> Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes, least significant first.
  Bytes bytes;
  bytes.reserve(text.size() * 733 / 1000 + 1);
  for (size_t i = ones; i < text.size(); ++i) {
    // The cast keeps characters above 0x7f from becoming a negative index where char is signed.
    int v = kIndex[static_cast<uint8_t>(text[i])];
    if (v < 0) return util::Errorf("invalid base58 character at offset {}", i);
    uint32_t carry = static_cast<uint32_t>(v);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = carry & 0xff;
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(carry & 0xff);
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace lodestash::p2p
