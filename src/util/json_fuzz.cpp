// Fuzz target: the general JSON reader (state files, HTTP bodies, small peer
// messages), the scanner that finds where a value ends on a stream, base64,
// and the writer whose output every reader must take back.
//
// Checked besides not crashing:
//   - the scanner gives the same answer fed all at once or in pieces;
//   - a parsed value prints and parses back equal; ParseFront agrees with
//     the scanner about where the value ends;
//   - any text written with Writer::String parses back, unchanged when it
//     was valid UTF-8; base64 written decodes back to the bytes; a finite
//     double printed reads back exactly.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "util/base64.h"
#include "util/json.h"
#include "util/json_scanner.h"
#include "util/utf8.h"

namespace {

using namespace lodestash;
using namespace lodestash::util;

void check(bool ok) {
  if (!ok) std::abort();
}

// What a scan ends with: the end offset, "incomplete" (-1) or an error (-2).
long scanAll(std::string_view s) {
  auto r = json::FindValueEnd(s, true);
  if (r.ok()) return static_cast<long>(*r);
  return Is(r.error(), json::ErrIncomplete) ? -1 : -2;
}

long scanInPieces(std::string_view s, size_t step) {
  json::ValueScanner scanner;
  for (size_t len = 0;; len = std::min(s.size(), len + step)) {
    bool eof = len == s.size();
    auto r = scanner.Scan(s.substr(0, len), eof);
    if (!r.ok()) return -2;
    if (*r) return static_cast<long>(**r);
    if (eof) return -1;
  }
}

void checkGetters(const json::Value& obj) {
  for (const auto& [key, unused] : obj.items()) {
    (void)json::GetString(obj, key);
    (void)json::GetInt(obj, key);
    (void)json::GetUint(obj, key);
    (void)json::GetDouble(obj, key);
    (void)json::GetBool(obj, key);
    (void)json::GetBase64(obj, key);
    (void)json::GetStringList(obj, key);
  }
}

void checkWriter(std::string_view s, ByteView raw) {
  bool keyed = s != "s" && s != "b";  // s as a member name too, unless it clashes
  json::Writer w;
  w.BeginObject().Key("s").String(s).Key("b").Base64(raw);
  if (keyed) w.Key(s).Int(1);
  w.EndObject();
  auto v = json::Parse(w.str());
  check(v.ok() && v->is_object());
  auto got = json::GetString(*v, "s");
  check(got.ok());
  if (ValidUTF8(s)) {
    check(*got == s);
    if (keyed) check(json::GetInt(*v, s).value() == 1);
  }
  auto b = json::GetBase64(*v, "b");
  check(b.ok() && *b == Bytes(raw.begin(), raw.end()));
  check(Base64Decode(Base64Encode(raw)).value() == Bytes(raw.begin(), raw.end()));
  if (auto d = Base64Decode(s)) check(Base64Decode(Base64Encode(*d)).value() == *d);

  if (raw.size() >= 8) {
    double d;
    std::memcpy(&d, raw.data(), 8);
    std::string text = json::FormatDouble(d);
    if (std::isfinite(d)) {
      auto back = json::Parse(text);
      check(back.ok() && back->is_number() && back->get<double>() == d);
    } else {
      check(text == "null");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  long whole = scanAll(s);
  for (size_t step : {size_t{1}, size_t{7}}) check(scanInPieces(s, step) == whole);

  if (auto v = json::Parse(s)) {
    auto again = json::Parse(v->dump());
    check(again.ok() && *again == *v);
    if (v->is_object() || v->is_null()) checkGetters(*v);
  }
  if (auto front = json::ParseFront(s)) {
    check(static_cast<long>(front->end) == whole);
    auto alone = json::Parse(s.substr(0, front->end));
    check(alone.ok() && *alone == front->value);
  }
  checkWriter(s, AsBytes(s));
  return 0;
}
