#include "selfupdate/version.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/platform.h"
#include "selfupdate/selfupdate.h"

namespace lodestash::selfupdate {
namespace {

TEST(Version, Compare) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  const Case cases[] = {
      {"2026-08-18.33", "2026-08-18.33", 0},
      {"2026-08-18.33", "2026-08-18.4", 1},   // same prefix, 33 > 4
      {"2026-08-18.33", "2026-08-19.1", -1},  // prefixes compared as text
      {"1.10", "1.9", 1},
      {"1.2.3", "1.2.10", -1},
      {"beta", "0.1", -1},  // plain is older than numbered
      {"1.0", "beta", 1},
      {"alpha", "beta", -1},
      {"", "", 0},
      {"", "1.0", -1},
      {"v.-3", "v.2", -1},
      {"v.+3", "v.3", 0},
      {"v.9223372036854775807", "v.1", 1},
      {"v.9223372036854775808", "v.1", -1},  // too big: plain
      {"1.x", "1.y", -1},                    // both plain: whole texts
      {"1.", "1.0", -1},                     // empty number: plain
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(Compare(kVersion, "2026-08-18.33"), 0);
}

TEST(SelfUpdate, CleanupOldRemovesTheLeftoverExecutable) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.ok());
  std::filesystem::path old = *exe;
  old += ".old";
  std::ofstream(old) << "previous build";
  ASSERT_TRUE(std::filesystem::exists(old));
  CleanupOld();
  EXPECT_FALSE(std::filesystem::exists(old));
  CleanupOld();  // nothing to remove: no error, nothing happens
}

}  // namespace
}  // namespace lodestash::selfupdate
