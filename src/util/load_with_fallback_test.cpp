/*
 * Exercises LoadWithFallback on real files in a temporary directory, using stub parsers that check
 * a prefix and put their tag in both the result and the error. The tag therefore shows which
 * parser supplied the outcome.
 */
#include "util/load_with_fallback.h"

#include <gtest/gtest.h>

#include <string>

#include "util/testing/temp_dir.h"

namespace lodestash::util {
namespace {

class LoadWithFallbackTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"lwf-"};
  // Initialized from tmp_, so it must stay declared after it.
  const std::filesystem::path dir_ = tmp_.path();
};

// substr clamps the count, so text shorter than the prefix is refused with an error instead of
// throwing.
FileParser<std::string> accepting(std::string prefix, std::string tag) {
  return [prefix, tag](std::string_view s) -> Result<std::string> {
    if (s.substr(0, prefix.size()) != prefix) return Errorf("not {}", tag);
    return tag + ":" + std::string(s);
  };
}

TEST_F(LoadWithFallbackTest, FirstAcceptingParserWinsInListOrder) {
  auto path = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(path, std::string_view("new-data")));
  const std::vector<FileParser<std::string>> parsers = {accepting("new", "current"),
                                                        accepting("", "fallback")};
  auto got = LoadWithFallback(path, parsers);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value(), "current:new-data");

  // The same parser list now sees "old-data": "current" refuses it, so the loop moves on to
  // "fallback".
  ASSERT_TRUE(WriteFileAtomic(path, std::string_view("old-data")));
  got = LoadWithFallback(path, parsers);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value(), "fallback:old-data");
}

TEST_F(LoadWithFallbackTest, MissingFileIsNotFoundAndFailuresReportTheLastParser) {
  auto missing = LoadWithFallback<std::string>(dir_ / "none.json", {accepting("", "any")});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  auto path = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(path, std::string_view("zzz")));
  // Both parsers refuse "zzz"; the second error overwrites the first.
  auto bad = LoadWithFallback<std::string>(path, {accepting("a", "first"), accepting("b", "second")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "not second");

  // The file exists here, so the missing value comes from the empty parser list.
  auto none = LoadWithFallback<std::string>(path, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A read error other than a missing file is returned, not treated as absent.
  auto dirRead = LoadWithFallback<std::string>(dir_, {accepting("", "any")});
  EXPECT_FALSE(dirRead);
}

}  // namespace
}  // namespace lodestash::util
