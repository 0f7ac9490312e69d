// Byte ranges of the Range request header (RFC 9110 section 14): parsing a
// header value against the size of the content it asks for. Every range
// this returns lies inside the content, with arithmetic that cannot
// overflow whatever numbers the header holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lodestash::http {

// Bytes [start, start + length) of a content; never empty, never past its end.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  // "bytes 0-99/1000", the Content-Range value of this range.
  std::string ContentRange(uint64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

struct RangeSpec {
  enum Kind {
    kWhole,          // no usable Range header: answer the whole content (200)
    kPartial,        // answer `ranges` (206)
    kUnsatisfiable,  // no range overlaps the content (416, "bytes */size")
  };
  Kind kind = kWhole;
  std::vector<ByteRange> ranges;  // for kPartial: one or more, in the order asked
};

// More ranges than this in one header are not served piecemeal.
inline constexpr size_t kMaxRanges = 32;

// Interprets a Range header value for a content of `size` bytes:
// "bytes=0-99", "bytes=100-" (to the end), "bytes=-100" (the last 100),
// several separated by commas. The unit is matched without regard to case
// and spaces around each range are allowed.
//   - An empty value, another unit, a syntax error, more than kMaxRanges
//     ranges, or ranges that add up to more than the content (overlapping
//     ranges, a likely abuse) give kWhole: the header is ignored.
//   - Ranges that start at or past the end, and "-0", are dropped; when
//     none is left the answer is kUnsatisfiable.
//   - An end past the content is cut to its last byte; a suffix longer than
//     the content takes all of it.
RangeSpec ParseRange(std::string_view header, uint64_t size);

}  // namespace lodestash::http
