/*
 * Checks the purely textual cleaning of upload names against a table of inputs and wanted paths,
 * and the cut to the last element against literal names.
 */
#include "webui/upload_path.h"

#include <gtest/gtest.h>

namespace lodestash::webui {
namespace {

TEST(SanitizeUploadPath, Examples) {
  // For "a/b/../../.." the first two ".." drop b and a, and the third finds nothing left to drop,
  // so the result is empty.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"docs\\a.txt", "docs/a.txt"},
      {"../../x/y", "x/y"},
      {"  /a/./b/../c \t", "a/c"},
      {".", ""},
      {"", ""},
      {"..", ""},
      {"../secret.txt", "secret.txt"},
      {"a//b///c", "a/b/c"},
      {"a/b/../../..", ""},
      {"..\\..\\windows\\x.dll", "windows/x.dll"},
      {"a/..b/c..", "a/..b/c.."},  // names that merely contain dots stay
      {"  ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeUploadPath(c.in), c.want) << c.in;
  }
}

TEST(LastPathElement, EitherSeparator) {
  EXPECT_EQ(lastPathElement("a.txt"), "a.txt");
  EXPECT_EQ(lastPathElement("C:\\docs\\a.txt"), "a.txt");
  EXPECT_EQ(lastPathElement("/home/u/a.txt"), "a.txt");
  // The cut falls right after the last separator, so a trailing one yields an empty name, not
  // "dir".
  EXPECT_EQ(lastPathElement("dir/"), "");
}

}  // namespace
}  // namespace lodestash::webui
