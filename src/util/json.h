// JSON for messages, state files and HTTP bodies.
//
// Writing goes through json::Writer, which appends tokens in call order to one
// string, so member order is exactly the order of the calls. Strings are
// escaped the way peers written against the common standard library escape
// them (<, >, & as \u003c \u003e \u0026; U+2028/U+2029; invalid UTF-8 as
// \ufffd) and numbers are formatted the same way, so our output is byte for
// byte what such a peer would send.
//
// Reading parses into json::Value (nlohmann::json). Member order is never
// needed when reading (every record is looked up by key), so the unordered
// variant is used; readers take members with the typed getters below, which
// give the zero value for a missing or null member, fail on a wrong type, and
// ignore members they are not asked for. Block-carrying peer messages use the
// fast reader in util/json_fast.h instead.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::util::json {

using Value = nlohmann::json;

// ---- writing ----

// Appends the JSON string literal for `s` (quotes included) to `out`.
void AppendString(std::string& out, std::string_view s);

// A float64 as JSON numbers print it: shortest text that reads back exactly,
// plain below 1e21 and from 1e-6, exponent form ("1e+21", "1e-7") outside.
// Not finite values have no JSON form; they print as null.
std::string FormatDouble(double v);

// Shortest round-trip text without any exponent ("0.000001", "1e21" as
// "1000000000000000000000"): the form of fee rates in ledger records.
std::string FormatFloatShortest(double v);

class Writer {
 public:
  Writer() = default;
  // Reserves room for a message of about `n` bytes.
  explicit Writer(size_t n) { out_.reserve(n); }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Standard base64 with padding, as a JSON string, encoded straight into the
  // output (blocks of 1 MiB are not copied through a temporary string).
  Writer& Base64(ByteView b);
  // Base64(b), or null when b is empty: the form of an absent byte string.
  Writer& Base64OrNull(ByteView b);
  // A list of strings, or null when empty (an absent list).
  Writer& StringListOrNull(const std::vector<std::string>& list);
  // Pre-encoded JSON, inserted as one value.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> nonEmpty_;
  bool afterKey_ = false;
};

// ---- reading ----

// Returned by FindValueEnd when the buffer holds the start of a value only.
inline const Error ErrIncomplete = Error::New("unexpected end of JSON input");

// Bounds on what parsing one text may take. Every reader of outside input
// (request bodies, peer messages, files) gets these by default: no document
// we exchange nests more than a few levels, and a document's values never
// cost more than a small multiple of its own size, except when built to
// attack the parser (16 MB of "[" once took 1.2 GB).
struct ParseLimits {
  size_t maxDepth = 128;
  // The memory the parsed document may take, counted as it is built: a
  // floor plus a multiple of the text's size. The multiple admits any
  // document of values a few bytes long (a list of short IDs costs about 7
  // bytes per byte); one made of the smallest values ("[{},{},...]" costs 32
  // per byte) fails once past the budget, long before it would be whole.
  size_t memoryPerByte = 16;
  size_t memoryFloor = 1u << 20;

  size_t MemoryBudget(size_t textBytes) const;
};

// Parses one complete JSON text (surrounding white space allowed). Never
// throws; the error text is the parser's message, or names the limit that
// was passed ("json: nesting deeper than 128 levels", "json: document of N
// bytes needs more than M bytes of memory to decode"). Memory used while
// parsing stays within the limits' budget plus the largest single token.
Result<Value> Parse(std::string_view text, const ParseLimits& limits = {});

// Where the first JSON value in `buf` ends (offset just past it; leading white
// space is skipped). The scan checks only the structure needed to find the
// end; the value itself is validated when parsed. A scalar running up to the
// end of the buffer counts as complete only when `atEof` (a number may have
// more digits coming). ErrIncomplete when more bytes are needed.
Result<size_t> FindValueEnd(std::string_view buf, bool atEof);

// Parses exactly one JSON value from the front of `buf`; bytes after it are
// not looked at. `end` is the offset just past the value.
struct FrontValue {
  Value value;
  size_t end = 0;
};
Result<FrontValue> ParseFront(std::string_view buf);

// Typed member getters. `obj` must be an object (or null, which reads as an
// object without members). Missing or null members give the zero value; a
// member of another type is an error naming the member.
Result<std::string> GetString(const Value& obj, std::string_view key);
Result<int64_t> GetInt(const Value& obj, std::string_view key);
Result<uint64_t> GetUint(const Value& obj, std::string_view key);
Result<double> GetDouble(const Value& obj, std::string_view key);
Result<bool> GetBool(const Value& obj, std::string_view key);
Result<Bytes> GetBase64(const Value& obj, std::string_view key);
Result<std::vector<std::string>> GetStringList(const Value& obj, std::string_view key);

// The error readers give for a member of the wrong JSON type.
Error TypeError(std::string_view found, std::string_view key, std::string_view want);

}  // namespace lodestash::util::json

namespace lodestash {
namespace json = util::json;
}
