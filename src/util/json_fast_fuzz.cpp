// Fuzz target: the fast reader of peer messages (simdjson), which takes the
// block-carrying messages straight from the stream.
//
// Checked besides not crashing: an object accepted gives consistent
// getters (the string view and the copy agree); what ParseFastFront takes
// ends where the scanner says the value ends; an object written by
// json::Writer from the input's bytes reads back member for member.
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/json.h"
#include "util/json_fast.h"
#include "util/utf8.h"

namespace {

using namespace lodestash;
using namespace lodestash::util;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr const char* kKeys[] = {"hash",    "data",  "ok",    "error", "sequence",
                                 "pub_key", "found", "bytes", "list",  ""};

void readAll(const json::FastObject& o) {
  for (const char* k : kKeys) {
    auto view = o.GetStringView(k);
    auto copy = o.GetString(k);
    check(view.ok() == copy.ok());
    if (view.ok()) check(*view == *copy);
    (void)o.GetInt(k);
    (void)o.GetUint(k);
    (void)o.GetDouble(k);
    (void)o.GetBool(k);
    (void)o.GetBase64(k);
    (void)o.GetStringList(k);
  }
}

// An object built from the input, the way peers write messages.
void checkWritten(std::string_view s) {
  int64_t i = 0;
  uint64_t u = 0;
  if (s.size() >= 8) std::memcpy(&i, s.data(), 8), std::memcpy(&u, s.data(), 8);
  std::vector<std::string> list;
  for (size_t p = 0; p < s.size(); p += 5) list.emplace_back(s.substr(p, 5));
  json::Writer w;
  w.BeginObject()
      .Key("hash")
      .String(s)
      .Key("data")
      .Base64OrNull(AsBytes(s))
      .Key("sequence")
      .Uint(u)
      .Key("bytes")
      .Int(i)
      .Key("ok")
      .Bool(s.size() % 2)
      .Key("list")
      .StringListOrNull(list)
      .EndObject();
  auto o = json::ParseFast(w.str());
  check(o.ok());
  auto hash = o->GetString("hash");
  check(hash.ok());
  if (ValidUTF8(s)) check(*hash == s);
  auto d = o->GetBase64("data");
  check(d.ok() && *d == Bytes(AsBytes(s).begin(), AsBytes(s).end()));
  check(o->GetUint("sequence").value() == u);
  check(o->GetInt("bytes").value() == i);
  check(o->GetBool("ok").value() == (s.size() % 2 == 1));
  auto l = o->GetStringList("list");
  check(l.ok() && l->size() == list.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto o = json::ParseFast(s)) readAll(*o);
  if (auto f = json::ParseFastFront(s)) {
    auto end = json::FindValueEnd(s, true);
    check(end.ok() && *end == f->end);
    readAll(f->object);
  }
  checkWritten(s);
  return 0;
}
