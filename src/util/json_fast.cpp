#include "util/json_fast.h"

#include <simdjson.h>

#include <cstring>

#include "util/base64.h"
#include "util/json.h"

namespace lodestash::util::json {

namespace {

// A parser with its padded input buffer. Building one for a 1.4 MB message
// costs more than parsing it (fresh pages for the tape, the string buffer and
// the input copy), so each thread keeps the last one it used.
struct ParserSlot {
  simdjson::dom::parser parser;
  std::unique_ptr<uint8_t[]> input;
  size_t inputCap = 0;

  // The nesting limit of the general reader; the parser keeps it when it
  // grows for a larger message. (A failed allocation here is retried, and
  // reported, by the first parse.)
  ParserSlot() {
    if (parser.allocate(simdjson::SIMDJSON_PADDING, ParseLimits{}.maxDepth)) return;
  }
};
// Parsers (and input copies) sized for larger messages are dropped after use
// rather than kept per thread.
constexpr size_t kKeepInputMax = 8 << 20;
thread_local std::unique_ptr<ParserSlot> tlsSlot;

std::unique_ptr<ParserSlot> takeSlot() {
  if (tlsSlot) return std::move(tlsSlot);
  return std::make_unique<ParserSlot>();
}

}  // namespace

struct FastObject::Impl {
  std::unique_ptr<ParserSlot> slot;
  simdjson::dom::element root;
  bool isNull = false;

  Impl() : slot(takeSlot()) {}
  ~Impl() {
    if (!tlsSlot && slot->parser.capacity() <= kKeepInputMax) tlsSlot = std::move(slot);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

std::string_view typeName(const element& e) {
  switch (e.type()) {
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

std::string numberText(const element& e) { return "number " + simdjson::to_string(e); }

// The member, or nothing when it is missing or JSON null.
bool member(const FastObject::Impl& impl, std::string_view key, element* out) {
  if (impl.isNull) return false;
  auto r = impl.root.get_object().at_key(key);
  if (r.error()) return false;
  *out = r.value_unsafe();
  return !out->is_null();
}

}  // namespace

Result<FastObject> ParseFast(std::string_view text) {
  auto impl = std::make_shared<FastObject::Impl>();
  ParserSlot& slot = *impl->slot;
  // simdjson reads a little past the end of its input: copy into a padded
  // buffer owned by the slot so that no fresh allocation is needed per parse.
  size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (slot.inputCap < need) {
    slot.input.reset(new uint8_t[need]);
    slot.inputCap = need;
  }
  std::memcpy(slot.input.get(), text.data(), text.size());
  std::memset(slot.input.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  auto err = slot.parser.parse(slot.input.get(), text.size(), false).get(impl->root);
  // The parsed document keeps its own copy of every string, so a large input
  // copy is let go at once rather than held beside it while members are read.
  if (slot.inputCap > kKeepInputMax) {
    slot.input.reset();
    slot.inputCap = 0;
  }
  if (err) return Error::New(simdjson::error_message(err));
  if (impl->root.is_null()) {
    impl->isNull = true;
  } else if (!impl->root.is_object()) {
    return Errorf("json: cannot unmarshal {} into an object", typeName(impl->root));
  }
  return FastObject(std::move(impl));
}

Result<FastFront> ParseFastFront(std::string_view buf) {
  LS_TRY(size_t end, FindValueEnd(buf, true));
  LS_TRY(FastObject obj, ParseFast(buf.substr(0, end)));
  return FastFront{std::move(obj), end};
}

Result<std::string_view> FastObject::GetStringView(std::string_view key) const {
  element e;
  if (!member(*impl_, key, &e)) return std::string_view();
  std::string_view s;
  if (e.get_string().get(s)) return TypeError(typeName(e), key, "string");
  return s;
}

Result<std::string> FastObject::GetString(std::string_view key) const {
  LS_TRY(std::string_view s, GetStringView(key));
  return std::string(s);
}

Result<int64_t> FastObject::GetInt(std::string_view key) const {
  element e;
  if (!member(*impl_, key, &e)) return int64_t{0};
  int64_t v;
  if (e.get_int64().get(v)) {
    if (e.is_number()) return TypeError(numberText(e), key, "int64");
    return TypeError(typeName(e), key, "int64");
  }
  return v;
}

Result<uint64_t> FastObject::GetUint(std::string_view key) const {
  element e;
  if (!member(*impl_, key, &e)) return uint64_t{0};
  uint64_t v;
  if (e.get_uint64().get(v)) {
    if (e.is_number()) return TypeError(numberText(e), key, "uint64");
    return TypeError(typeName(e), key, "uint64");
  }
  return v;
}

Result<double> FastObject::GetDouble(std::string_view key) const {
  element e;
  if (!member(*impl_, key, &e)) return 0.0;
  double v;
  if (e.get_double().get(v)) return TypeError(typeName(e), key, "float64");
  return v;
}

Result<bool> FastObject::GetBool(std::string_view key) const {
  element e;
  if (!member(*impl_, key, &e)) return false;
  bool v;
  if (e.get_bool().get(v)) return TypeError(typeName(e), key, "bool");
  return v;
}

Result<Bytes> FastObject::GetBase64(std::string_view key) const {
  element e;
  if (!member(*impl_, key, &e)) return Bytes{};
  std::string_view s;
  if (e.get_string().get(s)) return TypeError(typeName(e), key, "[]uint8");
  auto decoded = Base64Decode(s);
  if (!decoded) return Wrapf(decoded.error(), "json: member \"{}\"", key);
  return std::move(decoded).value();
}

Result<std::vector<std::string>> FastObject::GetStringList(std::string_view key) const {
  element e;
  std::vector<std::string> out;
  if (!member(*impl_, key, &e)) return out;
  simdjson::dom::array arr;
  if (e.get_array().get(arr)) return TypeError(typeName(e), key, "[]string");
  for (element item : arr) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    std::string_view s;
    if (item.get_string().get(s)) return TypeError(typeName(item), key, "[]string");
    out.emplace_back(s);
  }
  return out;
}

}  // namespace lodestash::util::json
