/*
 * Writes one top-level YAML mapping through yaml-cpp's emitter and reads such a mapping back by
 * key. The writing calls append to one emitter as they are made; the first text that is not valid
 * UTF-8 is remembered in err_, and Finish then gives that error instead of a document. Reading
 * starts with LoadMap, whose node is passed to the typed getters. They look the key up, give the
 * zero value when it is absent, and turn a failed conversion into an error with its line.
 */
#include "util/yaml.h"

#include <cmath>
#include <limits>
#include <regex>

#include "util/format.h"
#include "util/json.h"
#include "util/utf8.h"

namespace lodestash::util::yaml {

bool NeedsQuotes(std::string_view s) {
  // Booleans and nulls of YAML 1.1 and 1.2, infinities and NaN, and every
  // numeric form (binary, octal, hex, decimal, floats, sexagesimal).
  static const std::regex kWords(
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|"
      "on|On|ON|off|Off|OFF|~|null|Null|NULL|"
      "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  // A match must cover the whole text: 12:30 fits the form of digits and colons, while 1.2.3 fits
  // none, since the float form takes one dot.
  static const std::regex kNumber(
      "[-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*(:[0-5]?[0-9])*|"
      "([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?|[0-9][0-9_]*[eE][-+]?[0-9]+)");
  if (s.empty()) return false;  // the emitter quotes empty text itself
  // Control characters: the emitter leaves some of them plain (a trailing
  // carriage return), and a reader takes those as line breaks.
  for (char c : s) {
    // Without the cast, where char is signed, the bytes of é (0xC3 0xA9) would be negative, fall
    // below 0x20 and force quotes.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  std::string str(s);
  if (std::regex_match(str, kWords)) return true;
  // The float form also fits a lone dot, as its digits are all optional; asking for a digit keeps
  // "." plain.
  bool hasDigit = str.find_first_of("0123456789") != std::string::npos;
  return hasDigit && std::regex_match(str, kNumber);
}

MapWriter::MapWriter() { out_ << YAML::BeginMap; }

// Keeps only the first error. Calls made after it still append, which does not matter because
// Finish looks at err_ before it uses the emitter.
bool MapWriter::refuse(std::string_view key, std::string_view s) {
  if (ValidUTF8(s)) return false;
  if (err_.empty()) err_ = std::string(key) + ": text is not valid UTF-8";
  return true;
}

MapWriter& MapWriter::String(std::string_view key, std::string_view value) {
  // Checked before the key is emitted, so a refused pair leaves no key without a value.
  if (refuse(key, key) || refuse(key, value)) return *this;
  out_ << YAML::Key << std::string(key) << YAML::Value;
  if (NeedsQuotes(value)) out_ << YAML::DoubleQuoted;
  out_ << std::string(value);
  return *this;
}

MapWriter& MapWriter::Int(std::string_view key, int64_t value) {
  out_ << YAML::Key << std::string(key) << YAML::Value << static_cast<long long>(value);
  return *this;
}

MapWriter& MapWriter::Double(std::string_view key, double value) {
  std::string text;
  if (std::isnan(value)) text = ".nan";
  else if (std::isinf(value)) text = value > 0 ? ".inf" : "-.inf";
  else text = json::FormatDouble(value);
  out_ << YAML::Key << std::string(key) << YAML::Value << text;
  return *this;
}

MapWriter& MapWriter::Bool(std::string_view key, bool value) {
  out_ << YAML::Key << std::string(key) << YAML::Value << value;
  return *this;
}

MapWriter& MapWriter::Bytes(std::string_view key, ByteView value) {
  out_ << YAML::Key << std::string(key) << YAML::Value;
  if (value.empty()) out_ << YAML::Flow;
  out_ << YAML::BeginSeq;
  // The emitter writes an unsigned char as a character; as an int, byte 255 comes out as 255.
  for (uint8_t b : value) out_ << static_cast<int>(b);
  out_ << YAML::EndSeq;
  return *this;
}

MapWriter& MapWriter::StringList(std::string_view key, const std::vector<std::string>& values) {
  if (refuse(key, key)) return *this;
  // The items are all checked before the first is emitted; stopping midway would leave the
  // sequence open.
  for (const auto& v : values) {
    if (refuse(key, v)) return *this;
  }
  out_ << YAML::Key << std::string(key) << YAML::Value;
  if (values.empty()) out_ << YAML::Flow;
  out_ << YAML::BeginSeq;
  for (const auto& v : values) {
    if (NeedsQuotes(v)) out_ << YAML::DoubleQuoted;
    out_ << v;
  }
  out_ << YAML::EndSeq;
  return *this;
}

// Call it once, last: it closes the mapping the constructor opened.
Result<std::string> MapWriter::Finish() {
  if (!err_.empty()) return Error::New(err_);
  out_ << YAML::EndMap;
  if (!out_.good()) return Error::New(out_.GetLastError());
  std::string doc = out_.c_str();
  doc += '\n';
  return doc;
}

// ---- reading ----

Result<Node> LoadMap(std::string_view text) {
  Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Error::New(e.what());
  }
  if (root.IsNull()) return Node(YAML::NodeType::Map);
  if (!root.IsMap()) {
    // Marks count lines from 0, messages from 1.
    return Errorf("line {}: cannot unmarshal a {} into a mapping", root.Mark().line + 1,
                  root.IsSequence() ? "sequence" : "scalar");
  }
  return root;
}

namespace {

// The member, or an undefined/null node when absent.
Node member(const Node& map, std::string_view key) { return map[std::string(key)]; }

// IsDefined goes first: yaml-cpp throws when a missing member's node is asked for its type.
bool absent(const Node& n) { return !n.IsDefined() || n.IsNull(); }

std::string describe(const Node& n) {
  if (n.IsSequence()) return "a sequence";
  if (n.IsMap()) return "a mapping";
  return Quote(n.Scalar());
}

Error typeError(const Node& n, std::string_view type) {
  return Errorf("line {}: cannot unmarshal {} into {}", n.Mark().line + 1, describe(n), type);
}

template <class T>
Result<T> scalarAs(const Node& n, std::string_view type) {
  if (!n.IsScalar()) return typeError(n, type);
  try {
    // Throws both for text that is not a T (0.25 as an integer) and for a number out of T's range.
    return n.as<T>();
  } catch (const YAML::Exception&) {
    return typeError(n, type);
  }
}

}  // namespace

Result<std::string> GetString(const Node& map, std::string_view key) {
  Node n = member(map, key);
  if (absent(n)) return std::string();
  return scalarAs<std::string>(n, "string");
}

Result<int64_t> GetInt(const Node& map, std::string_view key) {
  Node n = member(map, key);
  if (absent(n)) return int64_t{0};
  return scalarAs<int64_t>(n, "int64");
}

Result<uint64_t> GetUint(const Node& map, std::string_view key) {
  Node n = member(map, key);
  if (absent(n)) return uint64_t{0};
  // Standard unsigned parsing accepts a minus sign and wraps, which would turn -42 into
  // 18446744073709551574.
  if (n.IsScalar() && !n.Scalar().empty() && n.Scalar()[0] == '-') return typeError(n, "uint64");
  return scalarAs<uint64_t>(n, "uint64");
}

Result<double> GetDouble(const Node& map, std::string_view key) {
  Node n = member(map, key);
  if (absent(n)) return 0.0;
  return scalarAs<double>(n, "float64");
}

Result<bool> GetBool(const Node& map, std::string_view key) {
  Node n = member(map, key);
  if (absent(n)) return false;
  return scalarAs<bool>(n, "bool");
}

Result<lodestash::Bytes> GetBytes(const Node& map, std::string_view key) {
  Node n = member(map, key);
  lodestash::Bytes out;
  if (absent(n)) return out;
  if (!n.IsSequence()) return typeError(n, "[]uint8");
  out.reserve(n.size());
  for (const auto& item : n) {
    // Read wide, so that 256 is seen and refused; narrowed unchecked, it would become 0. One bad
    // item fails the whole list, with that item's line in the error.
    auto v = scalarAs<int64_t>(item, "uint8");
    if (!v) return v.error();
    if (*v < 0 || *v > 255) return typeError(item, "uint8");
    out.push_back(static_cast<uint8_t>(*v));
  }
  return out;
}

Result<std::vector<std::string>> GetStringList(const Node& map, std::string_view key) {
  Node n = member(map, key);
  std::vector<std::string> out;
  if (absent(n)) return out;
  if (!n.IsSequence()) return typeError(n, "[]string");
  for (const auto& item : n) {
    // scalarAs would refuse a null item; an empty string in its place keeps the list's length and
    // positions.
    if (item.IsNull()) {
      out.emplace_back();
      continue;
    }
    auto v = scalarAs<std::string>(item, "string");
    if (!v) return v.error();
    out.push_back(std::move(v).value());
  }
  return out;
}

}  // namespace lodestash::util::yaml
