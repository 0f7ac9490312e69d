// A fast reader for the large peer messages: one flat JSON object that may
// carry a 1 MiB block as a base64 member. Parsing goes through simdjson and
// base64 is decoded straight from the parser's buffer, about a hundred times
// faster than the general reader in util/json.h. The getters behave exactly
// like those of util/json.h: missing or null members give the zero value, a
// member of the wrong type is an error, unknown members are ignored.
//
// Bounds: nesting deeper than ParseLimits{}.maxDepth fails at once; the
// parser's buffers are sized from the message (about 14 bytes of address
// space per byte, of which a message made of the smallest values touches
// about 8), so memory follows the message size the caller already bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::util::json {

class FastObject {
 public:
  Result<std::string> GetString(std::string_view key) const;
  // A view into the parsed document; valid while this object (or a copy) lives.
  Result<std::string_view> GetStringView(std::string_view key) const;
  Result<int64_t> GetInt(std::string_view key) const;
  Result<uint64_t> GetUint(std::string_view key) const;
  Result<double> GetDouble(std::string_view key) const;
  Result<bool> GetBool(std::string_view key) const;
  Result<Bytes> GetBase64(std::string_view key) const;
  Result<std::vector<std::string>> GetStringList(std::string_view key) const;

  struct Impl;

 private:
  friend Result<FastObject> ParseFast(std::string_view text);
  explicit FastObject(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Parses one complete JSON text whose value is an object (or null, read as an
// empty object).
Result<FastObject> ParseFast(std::string_view text);

// Parses one JSON object from the front of `buf` and ignores what follows;
// `end` is the offset just past it.
struct FastFront {
  FastObject object;
  size_t end = 0;
};
Result<FastFront> ParseFastFront(std::string_view buf);

}  // namespace lodestash::util::json
