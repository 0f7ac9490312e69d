#include "selfupdate/version.h"

#include <cstdint>
#include <optional>

namespace lodestash::selfupdate {
namespace {

struct Split {
  std::string_view prefix;
  std::optional<int64_t> number;
};

// A base-10 signed integer that fits 64 bits: optional sign, digits only.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Split split(std::string_view v) {
  size_t dot = v.rfind('.');
  if (dot == std::string_view::npos) return {v, std::nullopt};
  auto n = parseInt64(v.substr(dot + 1));
  if (!n) return {v, std::nullopt};
  return {v.substr(0, dot), n};
}

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

int Compare(std::string_view a, std::string_view b) {
  Split sa = split(a), sb = split(b);
  if (sa.number && sb.number) {
    if (sa.prefix != sb.prefix) return sign(sa.prefix.compare(sb.prefix));
    return *sa.number < *sb.number ? -1 : (*sa.number > *sb.number ? 1 : 0);
  }
  if (sa.number) return 1;
  if (sb.number) return -1;
  return sign(a.compare(b));
}

}  // namespace lodestash::selfupdate
