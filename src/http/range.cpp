/*
 * Turns a Range header value into byte ranges that fit a content of known size. The list after the
 * unit is walked item by item, and each item is added as a start and length, skipped because it
 * misses the content, or ends the parse. Ending it returns a separate, untouched result, so ranges
 * already gathered are never half used.
 */
#include "http/range.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "http/request.h"

namespace lodestash::http {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only; a value too large for 64 bits saturates (it still
// means "past any content"), so no number in a header can overflow.
std::optional<uint64_t> parseNumber(std::string_view s) {
  s = trimOWS(s);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The test runs before the multiplication, so nothing wraps. Once v is kMax it stays there,
    // whatever digits follow.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

}  // namespace

std::string ByteRange::ContentRange(uint64_t size) const {
  // Needs a length of at least 1, since the last position is inclusive: start 100 and length 50
  // give "bytes 100-149".
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

RangeSpec ParseRange(std::string_view header, uint64_t size) {
  RangeSpec whole;
  header = trimOWS(header);
  auto eq = header.find('=');
  if (eq == std::string_view::npos || !EqualFold(trimOWS(header.substr(0, eq)), "bytes")) {
    return whole;
  }
  std::string_view set = header.substr(eq + 1);
  RangeSpec out;
  size_t specs = 0;
  uint64_t total = 0;
  // The second condition runs the loop once for an empty list, so "bytes=" reaches the return
  // below.
  while (!set.empty() || specs == 0) {
    auto comma = set.find(',');
    std::string_view item = trimOWS(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    if (item.empty()) {
      if (comma == std::string_view::npos && specs == 0) return whole;  // "bytes="
      continue;  // empty list elements are allowed
    }
    // Counts dropped ranges too, so unsatisfiable ones can't get round the limit.
    if (++specs > kMaxRanges) return whole;
    auto dash = item.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view first = trimOWS(item.substr(0, dash));
    std::string_view last = trimOWS(item.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // "-N": the last N bytes.
      auto n = parseNumber(last);
      if (!n) return whole;
      if (*n == 0 || size == 0) continue;
      r.length = std::min(*n, size);
      r.start = size - r.length;
    } else {
      auto a = parseNumber(first);
      if (!a) return whole;
      std::optional<uint64_t> b;
      if (!last.empty()) {
        b = parseNumber(last);
        if (!b || *b < *a) return whole;
      }
      if (*a >= size) continue;  // starts past the end: cannot be served
      // size is above *a here, so size - 1 can't wrap.
      uint64_t end = b ? std::min(*b, size - 1) : size - 1;  // inclusive, < size
      r.start = *a;
      r.length = end - *a + 1;
    }
    // total never exceeds size, so the subtraction is sound. For size 100, "0-59,40-99" leaves 40
    // after the first range, and the second needs 60.
    if (r.length > size - total) return whole;  // more than the content: ignored
    total += r.length;
    out.ranges.push_back(r);
  }
  out.kind = out.ranges.empty() ? RangeSpec::kUnsatisfiable : RangeSpec::kPartial;
  return out;
}

}  // namespace lodestash::http
