/*
 * Checks the YAML writer and readers together: the exact output for one record, round trips of
 * text that YAML could take for something else, refusal of text that is not UTF-8, typed reads
 * with their error messages, and the document shapes LoadMap takes or rejects. The round trips go
 * through Finish, LoadMap and GetString in turn, so they hold only while writer and reader agree.
 */
#include "util/yaml.h"

#include <gtest/gtest.h>

namespace lodestash::util::yaml {
namespace {

TEST(Yaml, WritesKeysInOrderWithByteSequences) {
  MapWriter w;
  w.String("name", "alice")
      .Int("listen_port", 0)
      .Bool("provide_enabled", true)
      .Bytes("local_salt", AsBytes("\x01\xff"))
      .Bytes("wrapped", {})
      .String("center_url", "http://h:9090/a b");
  auto doc = w.Finish();
  ASSERT_TRUE(doc.ok());
  // The whole text is compared, so key order, indentation and the final newline are fixed too. The
  // URL stays plain because no colon in it is followed by a space.
  EXPECT_EQ(*doc,
            "name: alice\n"
            "listen_port: 0\n"
            "provide_enabled: true\n"
            "local_salt:\n"
            "  - 1\n"
            "  - 255\n"
            "wrapped: []\n"
            "center_url: http://h:9090/a b\n");
}

TEST(Yaml, TextThatLooksLikeAnotherTypeStaysText) {
  // The type-like words, the numbers and the texts with control characters are quoted through
  // NeedsQuotes. For "a: b", "#x", " lead" and "- item" it gives false, and the emitter's own
  // quoting has to hold.
  const char* tricky[] = {"true",   "yes",   "No",   "null",  "~",     "123",         "-5",
                          "1.5",    "1e3",   "0x1F", "0o17",  ".inf",  "-.Inf",       ".nan",
                          "1_000",  "",      "a: b", "#x",    " lead", "multi\nline", "caf\xc3\xa9",
                          "- item", "12:30", "n\r",  "tab\t", "\x7f"};
  for (const char* s : tricky) {
    MapWriter w;
    w.String("v", s);
    auto doc = w.Finish();
    ASSERT_TRUE(doc.ok()) << s;
    auto map = LoadMap(*doc);
    ASSERT_TRUE(map.ok()) << *doc;
    auto back = GetString(*map, "v");
    ASSERT_TRUE(back.ok()) << *doc;
    // GetString returns the text of a scalar whatever it looks like, but a plain null or ~ would
    // come back empty and fail here.
    EXPECT_EQ(*back, s) << *doc;
  }
  // v1.2.3, box-7 and 1.2.3 have digits but fit no number form as a whole; "." fits the float form
  // but has no digit.
  for (const char* plain : {"alice", "v1.2.3", "box-7", "http://x", "1.2.3", "."}) {
    EXPECT_FALSE(NeedsQuotes(plain)) << plain;
  }
}

// YAML holds only UTF-8 text; the emitter would write U+FFFD for other bytes,
// so a folder name in another encoding would read back as a different path.
TEST(Yaml, TextThatIsNotUtf8IsRefusedNotChanged) {
  // A three-byte lead with nothing after it, a byte that starts no sequence, and a two-byte lead
  // cut off at the end.
  for (const char* bad : {"/home/caf\xe9", "\xff", "a\xc3"}) {
    MapWriter w;
    w.String("name", "ok").String("sync_folder", bad);
    auto doc = w.Finish();
    ASSERT_FALSE(doc.ok()) << bad;
    EXPECT_EQ(doc.error().Message(), "sync_folder: text is not valid UTF-8");

    MapWriter list;
    list.StringList("peers", {"a", bad});
    EXPECT_FALSE(list.Finish().ok()) << bad;
  }
}

TEST(Yaml, TypedReaders) {
  auto map = LoadMap(
      "s: text\n"
      "n: -42\n"
      "big: 99999999999999999999\n"
      "u: 7\n"
      "f: 0.25\n"
      "b: true\n"
      "bytes: [0, 17, 255]\n"
      "badbyte: [1, 256]\n"
      "negbyte:\n  - -1\n"
      "strbytes: abc\n"
      "nothing:\n"
      "list: [a, b]\n"
      "unknown: {deep: [1]}\n");
  ASSERT_TRUE(map.ok()) << map.error().Message();
  EXPECT_EQ(*GetString(*map, "s"), "text");
  EXPECT_EQ(*GetString(*map, "missing"), "");
  EXPECT_EQ(*GetString(*map, "nothing"), "");
  EXPECT_EQ(*GetInt(*map, "n"), -42);
  EXPECT_EQ(*GetInt(*map, "missing"), 0);
  EXPECT_EQ(*GetUint(*map, "u"), 7u);
  EXPECT_EQ(*GetDouble(*map, "f"), 0.25);
  EXPECT_TRUE(*GetBool(*map, "b"));
  EXPECT_EQ(*GetBytes(*map, "bytes"), (Bytes{0, 17, 255}));
  EXPECT_TRUE(GetBytes(*map, "nothing")->empty());
  EXPECT_EQ(*GetStringList(*map, "list"), (std::vector<std::string>{"a", "b"}));

  // The value of big is all digits but exceeds the int64 maximum, 9223372036854775807.
  const std::pair<Result<int64_t>, std::string> intErrors[] = {
      {GetInt(*map, "s"), "line 1: cannot unmarshal \"text\" into int64"},
      {GetInt(*map, "f"), "line 5: cannot unmarshal \"0.25\" into int64"},
      {GetInt(*map, "big"), "line 3: cannot unmarshal \"99999999999999999999\" into int64"},
      {GetInt(*map, "bytes"), "line 7: cannot unmarshal a sequence into int64"},
  };
  for (const auto& [r, want] : intErrors) {
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
  EXPECT_EQ(GetUint(*map, "n").error().Message(), "line 2: cannot unmarshal \"-42\" into uint64");
  EXPECT_EQ(GetBool(*map, "s").error().Message(), "line 1: cannot unmarshal \"text\" into bool");
  EXPECT_EQ(GetBytes(*map, "badbyte").error().Message(),
            "line 8: cannot unmarshal \"256\" into uint8");
  EXPECT_EQ(GetBytes(*map, "negbyte").error().Message(),
            "line 10: cannot unmarshal \"-1\" into uint8");
  EXPECT_EQ(GetBytes(*map, "strbytes").error().Message(),
            "line 11: cannot unmarshal \"abc\" into []uint8");
  EXPECT_EQ(GetString(*map, "bytes").error().Message(),
            "line 7: cannot unmarshal a sequence into string");
}

TEST(Yaml, LoadMapShapes) {
  auto empty = LoadMap("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*GetInt(*empty, "x"), 0);

  auto seq = LoadMap("- 1\n- 2\n");
  ASSERT_FALSE(seq.ok());
  EXPECT_EQ(seq.error().Message(), "line 1: cannot unmarshal a sequence into a mapping");

  auto broken = LoadMap("a: [1, 2\nb");
  ASSERT_FALSE(broken.ok());
  // Only the parser's prefix is checked; the rest is the library's wording.
  EXPECT_NE(broken.error().Message().find("yaml-cpp: error at line"), std::string::npos);
}

}  // namespace
}  // namespace lodestash::util::yaml
