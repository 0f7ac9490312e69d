// YAML records with keys in a fixed order: a writer for one top-level mapping
// and typed readers with the zero value for missing keys and clear errors for
// values of the wrong type. Byte strings are sequences of integers 0-255.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::util::yaml {

using Node = YAML::Node;

// Writes one mapping; keys come out in call order.
class MapWriter {
 public:
  MapWriter();
  // Text that would read back as another type (true, 123, null, ...) is
  // double-quoted so that it stays text. Text must be valid UTF-8: YAML has
  // no form for other bytes (the emitter would silently write U+FFFD in
  // their place, so the value would read back changed), and Finish fails.
  MapWriter& String(std::string_view key, std::string_view value);
  MapWriter& Int(std::string_view key, int64_t value);
  MapWriter& Double(std::string_view key, double value);
  MapWriter& Bool(std::string_view key, bool value);
  // A block sequence of decimal integers, one per byte; `[]` when empty.
  MapWriter& Bytes(std::string_view key, ByteView value);
  MapWriter& StringList(std::string_view key, const std::vector<std::string>& values);
  // The document, or an error when the emitter failed or a text was not
  // valid UTF-8 ("<key>: text is not valid UTF-8").
  Result<std::string> Finish();

 private:
  // Records the first text that cannot be written; true when `s` is one.
  bool refuse(std::string_view key, std::string_view s);

  YAML::Emitter out_;
  std::string err_;
};

// True when `s` written plain would be read as something other than text.
bool NeedsQuotes(std::string_view s);

// Parses a document. An empty document reads as an empty mapping; anything
// but a mapping at the top is an error. Errors carry the parser's message.
Result<Node> LoadMap(std::string_view text);

// Typed members of a mapping: missing or null keys give the zero value; a
// value of the wrong type is "line N: cannot unmarshal <value> into <type>".
Result<std::string> GetString(const Node& map, std::string_view key);
Result<int64_t> GetInt(const Node& map, std::string_view key);
Result<uint64_t> GetUint(const Node& map, std::string_view key);
Result<double> GetDouble(const Node& map, std::string_view key);
Result<bool> GetBool(const Node& map, std::string_view key);
Result<lodestash::Bytes> GetBytes(const Node& map, std::string_view key);
Result<std::vector<std::string>> GetStringList(const Node& map, std::string_view key);

}  // namespace lodestash::util::yaml

namespace lodestash {
namespace yaml = util::yaml;
}
