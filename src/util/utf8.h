// UTF-8 decoding with the acceptance rules of the common standard: no
// overlong forms, no surrogates, nothing above U+10FFFF. An invalid byte
// decodes as U+FFFD with width 1, so callers can treat it byte by byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lodestash::util {

constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t width;
};

// Decodes the rune starting at s[i] (i < s.size()).
inline DecodedRune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  auto cont = [](uint8_t c, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return c >= lo && c <= hi; };
  uint8_t c0 = b(0);
  size_t left = s.size() - i;
  if (c0 < 0x80) return {c0, 1};
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (left >= 2 && cont(b(1))) return {char32_t(c0 & 0x1F) << 6 | (b(1) & 0x3F), 2};
    return {kRuneError, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    uint8_t lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    if (left >= 3 && cont(b(1), lo, hi) && cont(b(2))) {
      return {char32_t(c0 & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
    }
    return {kRuneError, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    uint8_t lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (left >= 4 && cont(b(1), lo, hi) && cont(b(2)) && cont(b(3))) {
      return {char32_t(c0 & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 |
                  char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F),
              4};
    }
  }
  return {kRuneError, 1};
}

// True when every byte of s belongs to a valid UTF-8 sequence (an encoded
// U+FFFD counts as valid; a stray byte does not).
inline bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace lodestash::util
