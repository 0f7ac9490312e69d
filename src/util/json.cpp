/*
 * Builds JSON text by appending to a string, and reads typed members out of parsed values. On the
 * writing side, each value or key first passes through one separator step, which decides about the
 * comma from a stack of open containers and a flag set by the last key. On the reading side, a
 * scanner finds where the first value ends, only that prefix is parsed, and the getters look up
 * members in the result. A missing or null member yields the zero value of its type, while a
 * member of the wrong type yields an error.
 */
#include "util/json.h"
#include "util/json_scanner.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "util/base64.h"
#include "util/utf8.h"

namespace lodestash::util::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that go into a string literal unchanged.
struct SafeTable {
  // Indexed by byte values below 0x80 only. Control characters stay false from the initializer;
  // 0x7f is marked true and is copied as it is.
  std::array<bool, 128> v{};
  constexpr SafeTable() {
    for (int c = 0x20; c < 128; ++c) v[c] = true;
    v['"'] = v['\\'] = v['<'] = v['>'] = v['&'] = false;
  }
};
constexpr SafeTable kSafe;

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (kSafe.v[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Other control characters and the three HTML-sensitive ones.
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
      }
      start = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError && r.width == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      // Valid JSON, but line terminators in JavaScript source.
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out += kHex[r.rune & 15];
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// JSON has no form for NaN or infinities, hence null. Other values get the shortest digits that
// read back to the same double: plain notation from 1e-6 up to but not including 1e21, an exponent
// outside that range. Zero is excluded from the exponent test since it is also below 1e-6.
std::string FormatDouble(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // Single-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    size_t n = s.size();
    // For 1e-07 the erased character is the 0 at index 3; 1e-10 and 1e-100 do not match. Positive
    // exponents start at 21 here and have no leading zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  return s;
}

// Does not switch to an exponent, so small values need the most room: 5e-324 takes 326 characters.
// The texts for NaN and infinities are not valid JSON.
std::string FormatFloatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the largest double has 309 integer digits
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// ---- Writer ----

void Writer::beforeValue() {
  // The key has already dealt with the comma, so its value must not add another. For {"a":1,"b":2}
  // the comma comes from the second Key call.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // An empty stack means the top level, where no separator is written between values.
  if (!nonEmpty_.empty()) {
    if (nonEmpty_.back()) out_ += ',';
    nonEmpty_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  // Must come before the push: the comma belongs to the enclosing container, whose flag is still
  // on top of the stack.
  beforeValue();
  out_ += '{';
  nonEmpty_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  // The check only keeps pop_back off an empty stack. The brace is written regardless, so matching
  // each end to its begin is up to the caller.
  if (!nonEmpty_.empty()) nonEmpty_.pop_back();
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  nonEmpty_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  if (!nonEmpty_.empty()) nonEmpty_.pop_back();
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  out_ += ':';
  // Set after beforeValue, which would otherwise clear it and skip the comma before this key.
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  fmt::format_int f(v);
  out_.append(f.data(), f.size());
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  fmt::format_int f(v);
  out_.append(f.data(), f.size());
  return *this;
}

Writer& Writer::Double(double v) {
  beforeValue();
  out_ += FormatDouble(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Base64(ByteView b) {
  beforeValue();
  // Taken after beforeValue, so that a comma it added is kept. Three input bytes extend the string
  // by 6: four characters and two quotes. The Base64 alphabet needs no escaping, so AppendString
  // is not involved.
  size_t at = out_.size();
  size_t len = Base64EncodedLen(b.size());
  // resize_and_overwrite is C++23; the zero fill of resize is cheap next to
  // the encoding itself.
  out_.resize(at + len + 2);
  out_[at] = '"';
  Base64EncodeTo(b, out_.data() + at + 1);
  out_[at + len + 1] = '"';
  return *this;
}

Writer& Writer::Base64OrNull(ByteView b) { return b.empty() ? Null() : Base64(b); }

Writer& Writer::StringListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return Null();
  BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}

// The text is appended unchecked, so it must be one complete JSON value for the output to stay
// valid.
Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

// ---- reading ----

Result<size_t> FindValueEnd(std::string_view buf, bool atEof) {
  ValueScanner scanner;
  LS_TRY(std::optional<size_t> end, scanner.Scan(buf, atEof));
  // No end and no scan error means that the value is cut short; the separate error lets a caller
  // tell this from malformed input.
  if (!end) return ErrIncomplete;
  return *end;
}

Result<FrontValue> ParseFront(std::string_view buf) {
  // Passing true treats the buffer as the whole input. The returned end is the offset where the
  // rest of the buffer begins, so a caller can continue from there.
  LS_TRY(size_t end, FindValueEnd(buf, true));
  LS_TRY(Value v, Parse(buf.substr(0, end)));
  return FrontValue{std::move(v), end};
}

// ---- getters ----

namespace {

std::string_view typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::null: return "null";
    default: return "number";
  }
}

// The member, or null when it is missing or JSON null.
Result<const Value*> member(const Value& obj, std::string_view key) {
  // A null object counts as one without members, so the getters return their zero values for it.
  if (obj.is_null()) return static_cast<const Value*>(nullptr);
  if (!obj.is_object()) {
    return Errorf("json: cannot unmarshal {} into an object", typeName(obj));
  }
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const Value*>(nullptr);
  // Points into obj, so it is valid only while obj lives and is not modified.
  return &*it;
}

}  // namespace

Error TypeError(std::string_view found, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into member \"{}\" of type {}", found, key, want);
}

Result<std::string> GetString(const Value& obj, std::string_view key) {
  LS_TRY(const Value* v, member(obj, key));
  if (!v) return std::string();
  if (!v->is_string()) return TypeError(typeName(*v), key, "string");
  return v->get<std::string>();
}

Result<int64_t> GetInt(const Value& obj, std::string_view key) {
  LS_TRY(const Value* v, member(obj, key));
  if (!v) return int64_t{0};
  // Checked first because is_number_integer is also true for unsigned values. 9223372036854775808
  // is refused here; the cast would turn it negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return TypeError("number " + v->dump(), key, "int64");
    }
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number()) return TypeError("number " + v->dump(), key, "int64");
  return TypeError(typeName(*v), key, "int64");
}

Result<uint64_t> GetUint(const Value& obj, std::string_view key) {
  LS_TRY(const Value* v, member(obj, key));
  if (!v) return uint64_t{0};
  // Negative and fractional numbers fall through to the error, which quotes the number itself.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number()) return TypeError("number " + v->dump(), key, "uint64");
  return TypeError(typeName(*v), key, "uint64");
}

Result<double> GetDouble(const Value& obj, std::string_view key) {
  LS_TRY(const Value* v, member(obj, key));
  if (!v) return 0.0;
  // Integers pass too; beyond 2^53 they may be rounded to the nearest double.
  if (!v->is_number()) return TypeError(typeName(*v), key, "float64");
  return v->get<double>();
}

Result<bool> GetBool(const Value& obj, std::string_view key) {
  LS_TRY(const Value* v, member(obj, key));
  if (!v) return false;
  if (!v->is_boolean()) return TypeError(typeName(*v), key, "bool");
  return v->get<bool>();
}

Result<Bytes> GetBase64(const Value& obj, std::string_view key) {
  LS_TRY(const Value* v, member(obj, key));
  if (!v) return Bytes{};
  if (!v->is_string()) return TypeError(typeName(*v), key, "[]uint8");
  auto decoded = Base64Decode(v->get_ref<const std::string&>());
  // Adds the member's key, which the decoder does not know.
  if (!decoded) return Wrapf(decoded.error(), "json: member \"{}\"", key);
  return std::move(decoded).value();
}

Result<std::vector<std::string>> GetStringList(const Value& obj, std::string_view key) {
  LS_TRY(const Value* v, member(obj, key));
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) return TypeError(typeName(*v), key, "[]string");
  out.reserve(v->size());
  for (const auto& item : *v) {
    // A null item becomes an empty string, so positions are kept: ["a",null] gives two entries. An
    // item of another type fails the whole call, and no partial list is returned.
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return TypeError(typeName(item), key, "[]string");
    }
  }
  return out;
}

}  // namespace lodestash::util::json
