#pragma once
// ASCII-only text helpers for protocol tokens (header names, DNS labels), where
// case folding must not depend on the locale.
//
// Thread-safe: pure functions.
#include <string_view>

namespace lodestash::util {

// True when a and b are equal ignoring the case of ASCII letters; other bytes
// compare exactly.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace lodestash::util
