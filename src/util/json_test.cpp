/*
 * Checks the JSON writer, both readers and the parse limits, mainly against literal expected
 * texts. An adapter gives the free getters the member form of FastObject, so one table of cases
 * runs through both readers and compares even their error texts. The limit tests build documents
 * of several shapes, weigh them by the difference between two allocator readings, and set that
 * against what Parse accepts or refuses.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <functional>
#include <limits>

#include "util/json_fast.h"

namespace lodestash::util::json {
namespace {

TEST(JsonWriter, EscapesStringsLikeTheStandardEncoder) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"a\\b", R"("a\\b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8x\xe2\x80\xa9", R"("\u2028x\u2029")"},
      // Invalid UTF-8, one replacement per bad byte: a lone continuation
      // byte, a truncated sequence, an encoded surrogate, an overlong form.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendString(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(JsonWriter, FormatsFloatsLikeTheStandardEncoder) {
  // 1e20 and 1e21, and 1e-6 and 1e-7, sit on either side of the switches between plain and
  // exponent form. 5e-324 is the smallest positive double and max() the largest.
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.2345e-10, "1.2345e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatDouble(v), want) << v;

  EXPECT_EQ(FormatFloatShortest(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatFloatShortest(1e-7), "0.0000001");
  EXPECT_EQ(FormatFloatShortest(0.05), "0.05");
  EXPECT_EQ(FormatFloatShortest(3), "3");
}

// Key b comes before a, so output sorted by name would fail. "foob" is one byte more than a full
// base64 group, so its text ends in two padding signs.
TEST(JsonWriter, BuildsNestedDocumentsInCallOrder) {
  Writer w;
  w.BeginObject()
      .Key("b").Int(-5)
      .Key("a").Uint(18446744073709551615u)
      .Key("list").BeginArray().String("x").BeginObject().EndObject().BeginArray().EndArray().Null().EndArray()
      .Key("ok").Bool(true)
      .Key("data").Base64(AsBytes("foob"))
      .Key("none").Base64OrNull({})
      .Key("names").StringListOrNull({})
      .Key("raw").Raw(R"({"z":1})")
      .Key("f").Double(0.5)
      .EndObject();
  EXPECT_EQ(w.Take(),
            R"({"b":-5,"a":18446744073709551615,"list":["x",{},[],null],"ok":true,)"
            R"("data":"Zm9vYg==","none":null,"names":null,"raw":{"z":1},"f":0.5})");
}

TEST(JsonReader, ParseErrorsCarryTheParserMessage) {
  for (std::string_view bad : {"", "{", "{\"a\":}", "[1,]", "{} x", "nul"}) {
    // Looking for "parse error" tells nlohmann's own message from the fixed fallback text in Parse
    // and from the limit errors.
    auto r = Parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().Message().find("parse error"), std::string::npos) << r.error().Message();
  }
}

TEST(JsonReader, FindValueEndScansOneValue) {
  struct Case {
    std::string buf;
    bool atEof;
    long want;  // -1: incomplete, -2: error
  };
  // In the first case the brace at offset 9 lies inside the string, after an escaped quote, so the
  // value ends with the brace at 11 and the answer is 12. In the second the backslash is itself
  // escaped, so the next quote does close the string. Blanks alone stay incomplete even at the end
  // of input.
  const Case cases[] = {
      {R"({"a":"x\"}"} trailing)", false, 12},
      {R"({"a":"\\"}{)", false, 10},
      {"  {} \n", false, 4},
      {R"(["}",{"x":[1,2]}])", false, 17},
      {R"("ab\")", false, -1},
      {R"("ab\"")", false, 6},
      {R"({"a":)", true, -1},
      {"123", false, -1},
      {"123", true, 3},
      {"true,", false, 4},
      {"   ", true, -1},
      {"}", false, -2},
  };
  for (const auto& c : cases) {
    auto r = FindValueEnd(c.buf, c.atEof);
    if (c.want >= 0) {
      ASSERT_TRUE(r.ok()) << c.buf << ": " << r.error().Message();
      EXPECT_EQ(*r, static_cast<size_t>(c.want)) << c.buf;
    } else if (c.want == -1) {
      ASSERT_FALSE(r.ok()) << c.buf;
      EXPECT_TRUE(Is(r.error(), ErrIncomplete)) << c.buf;
    } else {
      ASSERT_FALSE(r.ok()) << c.buf;
      EXPECT_FALSE(Is(r.error(), ErrIncomplete)) << c.buf;
    }
  }
}

TEST(JsonReader, ParseFrontIgnoresWhatFollows) {
  auto r = ParseFront("{\"hash\":\"ab\"}\n{\"garbage");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->end, 13u);
  EXPECT_EQ(*GetString(r->value, "hash"), "ab");

  auto fast = ParseFastFront("{\"ok\":true}\ngarbage");
  ASSERT_TRUE(fast.ok()) << fast.error().Message();
  EXPECT_EQ(fast->end, 11u);
  EXPECT_TRUE(*fast->object.GetBool("ok"));

  EXPECT_FALSE(ParseFront("{\"a\":1").ok());
  // The scanner only counts brackets and finds an end at 7 here, so the refusal has to come from
  // the parser.
  EXPECT_FALSE(ParseFastFront("{\"a\" 1} ").ok());
}

// Both readers must give the same answers; every getter case runs on each.
struct Reader {
  std::string name;
  std::function<std::string(const std::string& doc, const std::string& kind, const std::string& key)> get;
};

// Turns a value or an error into one string, so a single column of the table can hold either. The
// comma after each list item makes an empty one visible: a, null, c shows as "list:a,,c,".
std::string show(const auto& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, Bytes>) {
    return "bytes:" + std::string(AsString(*r));
  } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::vector<std::string>>) {
    std::string s = "list:";
    for (const auto& x : *r) s += x + ",";
    return s;
  } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>) {
    return "str:" + *r;
  } else {
    return fmt::format("{}", *r);
  }
}

template <class Obj>
std::string getFrom(const Obj& o, const std::string& kind, const std::string& key) {
  if (kind == "string") return show(o.GetString(key));
  if (kind == "int") return show(o.GetInt(key));
  if (kind == "uint") return show(o.GetUint(key));
  if (kind == "double") return show(o.GetDouble(key));
  if (kind == "bool") return show(o.GetBool(key));
  if (kind == "bytes") return show(o.GetBase64(key));
  return show(o.GetStringList(key));
}

// Gives the free getters the member form of FastObject. The json:: prefix is needed because inside
// the class the plain name would find the member itself.
struct SlowObj {
  Value v;
  auto GetString(std::string_view k) const { return json::GetString(v, k); }
  auto GetInt(std::string_view k) const { return json::GetInt(v, k); }
  auto GetUint(std::string_view k) const { return json::GetUint(v, k); }
  auto GetDouble(std::string_view k) const { return json::GetDouble(v, k); }
  auto GetBool(std::string_view k) const { return json::GetBool(v, k); }
  auto GetBase64(std::string_view k) const { return json::GetBase64(v, k); }
  auto GetStringList(std::string_view k) const { return json::GetStringList(v, k); }
};

TEST(JsonReader, TypedGettersAgreeBetweenReaders) {
  // The member big is 2^63, one past the largest int64, and u is the largest uint64. i1 is whole
  // but written with a fraction, which the integer getters refuse.
  const std::string doc = R"({"s":"hi \u003c","n":-7,"u":18446744073709551615,"f":1.5,"i1":1.0,
    "t":true,"b":"Zm9v","bad64":"Zm9","nul":null,"l":["a",null,"c"],"ln":[1],
    "big":9223372036854775808,"unknown":{"deep":[1,2,3]}})";
  struct Case {
    std::string kind, key, want;
  };
  const Case cases[] = {
      {"string", "s", "str:hi <"},
      {"string", "missing", "str:"},
      {"string", "nul", "str:"},
      {"string", "n", "error: json: cannot unmarshal number into member \"n\" of type string"},
      {"int", "n", "-7"},
      {"int", "missing", "0"},
      {"int", "f", "error: json: cannot unmarshal number 1.5 into member \"f\" of type int64"},
      {"int", "i1", "error: json: cannot unmarshal number 1.0 into member \"i1\" of type int64"},
      {"int", "big",
       "error: json: cannot unmarshal number 9223372036854775808 into member \"big\" of type int64"},
      {"int", "s", "error: json: cannot unmarshal string into member \"s\" of type int64"},
      {"uint", "u", "18446744073709551615"},
      {"uint", "n", "error: json: cannot unmarshal number -7 into member \"n\" of type uint64"},
      {"double", "f", "1.5"},
      {"double", "n", "-7"},
      {"double", "t", "error: json: cannot unmarshal bool into member \"t\" of type float64"},
      {"bool", "t", "true"},
      {"bool", "nul", "false"},
      {"bool", "s", "error: json: cannot unmarshal string into member \"s\" of type bool"},
      {"bytes", "b", "bytes:foo"},
      {"bytes", "nul", "bytes:"},
      {"bytes", "bad64",
       "error: json: member \"bad64\": illegal base64 data: length is not a multiple of 4"},
      {"bytes", "n", "error: json: cannot unmarshal number into member \"n\" of type []uint8"},
      {"list", "l", "list:a,,c,"},
      {"list", "missing", "list:"},
      {"list", "ln", "error: json: cannot unmarshal number into member \"ln\" of type []string"},
      {"list", "s", "error: json: cannot unmarshal string into member \"s\" of type []string"},
  };
  auto slow = Parse(doc);
  ASSERT_TRUE(slow.ok()) << slow.error().Message();
  SlowObj s{*slow};
  auto fast = ParseFast(doc);
  ASSERT_TRUE(fast.ok()) << fast.error().Message();
  for (const auto& c : cases) {
    EXPECT_EQ(getFrom(s, c.kind, c.key), c.want) << "nlohmann " << c.kind << " " << c.key;
    EXPECT_EQ(getFrom(*fast, c.kind, c.key), c.want) << "simdjson " << c.kind << " " << c.key;
  }
}

TEST(JsonReader, NonObjectDocuments) {
  // null reads as an object without members; other kinds are errors.
  auto n = ParseFast("null");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n->GetInt("a"), 0);
  EXPECT_EQ(*GetInt(*Parse("null"), "a"), 0);

  auto arr = ParseFast("[1]");
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().Message(), "json: cannot unmarshal array into an object");
  // Parse takes any JSON value, so the array is refused only when a member is asked for; ParseFast
  // fails on the text itself.
  auto slowArr = GetInt(*Parse("[1]"), "a");
  ASSERT_FALSE(slowArr.ok());
  EXPECT_EQ(slowArr.error().Message(), "json: cannot unmarshal array into an object");
}

TEST(JsonReader, BlockMessageRoundTripsThroughBothReaders) {
  Bytes block(1 << 20);
  // 131 is odd, so every full run of 256 bytes holds each byte value once.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + 7);
  // 1 MiB becomes about 1.4 MB in base64, which the reserved 2 MiB hold without growing.
  Writer w(1 << 21);
  w.BeginObject().Key("hash").String("ab<cd").Key("data").Base64(block).EndObject();
  std::string msg = w.Take();

  auto fast = ParseFast(msg);
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(*fast->GetString("hash"), "ab<cd");
  EXPECT_EQ(*fast->GetBase64("data"), block);

  auto slow = Parse(msg);
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(*GetBase64(*slow, "data"), block);
}

// Bytes the allocator has handed out and not taken back (heap and mmap).
size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  // glibc maps large blocks, such as the text of one long string, outside the heap and counts them
  // in hblkhd, so the heap figure alone would miss them.
  return m.uordblks + m.hblkhd;
}

std::string repeated(std::string_view open, std::string_view item, std::string_view close,
                     size_t bytes) {
  std::string s(open);
  // The length is checked before each item, so the text may pass the target: with "[", "0", "]"
  // and 4 it grows to "[0", then "[0,0", and the close makes 5.
  while (s.size() < bytes) {
    if (s.size() > open.size()) s += ',';
    s += item;
  }
  return s + std::string(close);
}

// Documents made of the smallest values, and documents as honest callers
// send them (lists of short IDs, objects keyed by hashes, one large string).
struct Shape {
  const char* name;
  std::string text;
};
std::vector<Shape> shapes(size_t bytes) {
  // Counting keeps the keys distinct; repeated ones would land on one member and hold less memory.
  // The decimal keys fit inside std::string, while the 64-digit ones need a heap block each.
  std::string keyed = "{", hashKeyed = "{";
  for (int i = 0; keyed.size() < bytes; ++i) {
    if (i) keyed += ',';
    keyed += "\"" + std::to_string(i) + "\":0";
  }
  for (int i = 0; hashKeyed.size() < bytes; ++i) {
    if (i) hashKeyed += ',';
    hashKeyed += fmt::format("\"{:064x}\":\"12D3KooW\"", i);
  }
  keyed += "}";
  hashKeyed += "}";
  return {
      {"numbers", repeated("[", "0", "]", bytes)},
      {"empty objects", repeated("[", "{}", "]", bytes)},
      {"empty arrays", repeated("[", "[]", "]", bytes)},
      {"empty strings", repeated("[", "\"\"", "]", bytes)},
      {"short keys", keyed},
      {"lease IDs", repeated("[", "\"L1234\"", "]", bytes)},
      {"hash keys", hashKeyed},
      {"one string", "{\"a\":\"" + std::string(bytes, 'A') + "\"}"},
  };
}

TEST(JsonLimits, CountedMemoryNeverUnderstatesTheDocument) {
  // For every shape: the memory the finished document really holds, then a
  // budget one byte short of it must be refused. So whatever Parse accepts
  // within a budget really fits in it.
  for (const auto& s : shapes(200'000)) {
    SCOPED_TRACE(s.name);
    size_t before = heapInUse();
    // With a multiple of 0 the budget is the floor alone, whatever the text size; half the size_t
    // range refuses nothing here.
    auto doc = Parse(s.text, ParseLimits{128, 0, std::numeric_limits<size_t>::max() / 2});
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    size_t held = heapInUse() - before;
    // Parse fails once its count passes the budget, so a refusal at held - 1 proves a count of at
    // least held.
    auto tight = Parse(s.text, ParseLimits{128, 0, held - 1});
    ASSERT_FALSE(tight.ok()) << "held " << held;
    EXPECT_NE(tight.error().Message().find("bytes of memory to decode"), std::string::npos)
        << tight.error().Message();
  }
}

TEST(JsonLimits, HostileDocumentsAreRefusedWithinTheBudget) {
  const size_t kBytes = 2u << 20;
  const ParseLimits limits;
  // Deep nesting fails at the depth limit, in both readers, whatever follows.
  std::string deep(kBytes, '[');
  // The second text opens with an object, since ParseFast would refuse a top-level array at any
  // depth.
  for (auto& text : {deep, "{\"a\":" + deep}) {
    auto r = Parse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "json: nesting deeper than 128 levels");
    auto f = ParseFast(text);
    ASSERT_FALSE(f.ok());
  }
  // The limit is inclusive: the 128th array opens with 127 on the stack, while the 129th meets 128
  // and fails.
  std::string nested128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(Parse(nested128).ok());
  EXPECT_FALSE(Parse("[" + nested128 + "]").ok());
  // The object is one level and the 127 arrays make 128. substr(5, 254) cuts out those 127 bracket
  // pairs, and one more array around them makes 129.
  std::string obj127 = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(ParseFast(obj127).ok());
  EXPECT_FALSE(ParseFast("{\"a\":[" + obj127.substr(5, 254) + "]}").ok());

  // The smallest values cost more than the budget allows and are refused
  // part way; the honest shapes of the same size are read.
  for (const auto& s : shapes(kBytes)) {
    SCOPED_TRACE(s.name);
    std::string_view name = s.name;
    // An empty object is charged 32 + 64 = 96 bytes for the three bytes "{},", or 32 per byte:
    // about 64 MiB for this text against a budget of about 33 MiB. Empty arrays and strings are
    // charged 80 and fail too. A number costs 32 for two bytes, 16 per byte, and passes.
    bool hostile = name == "empty objects" || name == "empty arrays" || name == "empty strings";
    size_t before = heapInUse();
    auto r = Parse(s.text);
    if (!hostile) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      // The result still holds the document, so this weighs real memory and not the reader's own
      // count.
      EXPECT_LE(heapInUse() - before, limits.MemoryBudget(s.text.size()));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              fmt::format("json: document of {} bytes needs more than {} bytes of memory to decode",
                          s.text.size(), limits.MemoryBudget(s.text.size())));
  }
}

}  // namespace
}  // namespace lodestash::util::json
