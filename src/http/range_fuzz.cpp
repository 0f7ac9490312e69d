// libFuzzer target: Range headers against content sizes taken from the
// input. Every range ParseRange gives must lie inside the content, and
// together they must not exceed it.
#include <cstdlib>
#include <cstring>

#include "http/range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t contentSize;
  std::memcpy(&contentSize, data, 8);
  if (data[0] & 1) contentSize %= 1000;  // small sizes often
  std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);
  auto wanted = lodestash::http::ParseRange(header, contentSize);
  uint64_t total = 0;
  for (const auto& r : wanted.ranges) {
    if (r.length == 0 || r.start >= contentSize || r.length > contentSize - r.start) std::abort();
    if (r.length > contentSize - total) std::abort();
    total += r.length;
  }
  bool partial = wanted.kind == lodestash::http::RangeSpec::kPartial;
  if (partial == wanted.ranges.empty()) std::abort();
  return 0;
}
