/*
 * Pins down what size texts and instance paths turn into, using tables of inputs and expected
 * results. The two capacity tests cover accepted values and exact error messages, and the last
 * test checks how a directory and a name are joined into one path.
 */
#include <gtest/gtest.h>

#include "cli/commands.h"

namespace lodestash::cli {
namespace {

// Lower case, inner and outer spaces and a sign are accepted. The row with the largest 64-bit
// value passes only because text without a unit skips floating point, which would round it up out
// of range.
TEST(Capacity, ParsesUnitsOfPowersOf1024) {
  const std::pair<std::string, int64_t> cases[] = {
      {"10gb", 10737418240},
      {"  2 tb ", 2199023255552},
      {"2TB", 2199023255552},
      {"1.5GB", 1610612736},
      {"512", 512},
      {"+512", 512},
      {"-1", -1},
      {"1KB", 1024},
      {"1.9b", 1},        // truncated toward zero
      {"0.5 KB", 512},
      {"3 MB", 3145728},
      {"10 B", 10},
      {"9223372036854775807", INT64_MAX},
      {"1_0 kb", 10240},  // the float syntax allows digit separators
  };
  for (const auto& [in, want] : cases) {
    auto r = parseCapacity(in);
    // Ends the test on a failed parse, since the next line reads the value.
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Message();
    EXPECT_EQ(*r, want) << in;
  }
}

// The ParseFloat wording appears only once a unit was recognised: "10g" matches no suffix and gets
// the short form, while "gb" matches GB and leaves an empty number.
TEST(Capacity, RejectsWithTheTextQuotedUpperCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.5", "invalid capacity \"1.5\""},
      {"10g", "invalid capacity \"10G\""},
      {"", "invalid capacity \"\""},
      {"0x10", "invalid capacity \"0X10\""},
      {"9223372036854775808", "invalid capacity \"9223372036854775808\""},
      {"gb", "invalid capacity \"GB\": strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"ten gb", "invalid capacity \"TEN GB\": strconv.ParseFloat: parsing \"TEN\": invalid syntax"},
      {"1e400 b", "invalid capacity \"1E400 B\": strconv.ParseFloat: parsing \"1E400\": value out of range"},
      // No byte count exists for these; they must not turn into a negative
      // ("unlimited") capacity.
      {"inf tb", "invalid capacity \"INF TB\": value out of range"},
      {"nan kb", "invalid capacity \"NAN KB\": value out of range"},
      {"9e18 kb", "invalid capacity \"9E18 KB\": value out of range"},
  };
  for (const auto& [in, want] : cases) {
    auto r = parseCapacity(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Message(), want);
  }
}

// A name such as "/abs" still lands under the instances directory, and ".." is resolved in the
// text alone.
TEST(InstanceDir, JoinsAndCleans) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"instances", "alice", "instances/alice"},
      {"instances/", "alice/", "instances/alice"},
      {"/srv/boxes", "a", "/srv/boxes/a"},
      {"instances", "/abs", "instances/abs"},
      {"./instances", "x/../y", "instances/y"},
      {"", "alice", "alice"},
  };
  for (const auto& [dir, name, want] : cases) EXPECT_EQ(instanceDir(dir, name).string(), want);
}

}  // namespace
}  // namespace lodestash::cli
