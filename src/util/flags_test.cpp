/*
 * Runs a FlagSet modelled on a real command through accepted syntax, errors and help, then tests
 * the number functions directly. Each parsing case builds a new Fixture, because values and
 * captured output carry over between Parse calls. Messages are captured in a string and compared
 * in full with kListing, so a change to any flag in Fixture or to the layout must be matched
 * there.
 */
#include "util/flags.h"

#include <gtest/gtest.h>

namespace lodestash::util {
namespace {

using namespace std::chrono_literals;

// A set like the instance commands use, writing its messages to `out`.
struct Fixture {
  // fs has to be declared before the pointers, because their initializers define flags on it.
  FlagSet fs{"config"};
  std::string out;
  std::string* name = fs.String("name", "", "instance name");
  std::string* dir = fs.String("instances-dir", "instances", "root directory holding instance subfolders");
  int64_t* port = fs.Int("port", 4001, "libp2p listen port");
  int64_t* replicas = fs.Int("replicas", 0, "number of provider peers each chunk is pushed to");
  bool* verbose = fs.Bool("v", false, "verbose output");
  bool* open = fs.Bool("open-browser", true, "open the browser");
  double* rate = fs.Float64("fee-rate", 0.05, "system fee as a fraction");
  std::chrono::nanoseconds* every = fs.Duration("interval", 5min, "check `period`");
  Fixture() {
    // The callback captures this, so a Fixture must stay where it was built; the non-copyable
    // FlagSet member prevents copies.
    fs.SetOutput([this](std::string_view s) { out += s; });
  }
};

// The flags appear by name, not in the order Fixture defines them. "name" and "replicas" show no
// default because theirs are empty and 0, "period" comes from the back quotes, and the one-letter
// boolean keeps its help on the same line.
const char* kListing =
    "Usage of config:\n"
    "  -fee-rate float\n"
    "    \tsystem fee as a fraction (default 0.05)\n"
    "  -instances-dir string\n"
    "    \troot directory holding instance subfolders (default \"instances\")\n"
    "  -interval period\n"
    "    \tcheck period (default 5m0s)\n"
    "  -name string\n"
    "    \tinstance name\n"
    "  -open-browser\n"
    "    \topen the browser (default true)\n"
    "  -port int\n"
    "    \tlibp2p listen port (default 4001)\n"
    "  -replicas int\n"
    "    \tnumber of provider peers each chunk is pushed to\n"
    "  -v\tverbose output\n";

TEST(Flags, AcceptedSyntaxes) {
  Fixture f;
  // Parsing stops at "rest", so the second "-name" stays an argument and cannot overwrite "a".
  ASSERT_TRUE(f.fs.Parse({"-name", "a", "--port=4100", "-v", "--open-browser=false",
                          "-fee-rate", "1e-3", "-interval=1h30m", "-replicas", "0x10", "rest",
                          "-name", "ignored"})
                  .ok())
      << f.out;
  EXPECT_EQ(*f.name, "a");
  EXPECT_EQ(*f.port, 4100);
  EXPECT_TRUE(*f.verbose);
  EXPECT_FALSE(*f.open);
  EXPECT_DOUBLE_EQ(*f.rate, 0.001);
  EXPECT_EQ(*f.every, 90min);
  EXPECT_EQ(*f.replicas, 16);
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"rest", "-name", "ignored"}));
  EXPECT_TRUE(f.fs.IsSet("port"));
  EXPECT_FALSE(f.fs.IsSet("instances-dir"));
  EXPECT_EQ(*f.dir, "instances");
  EXPECT_EQ(f.out, "");

  Fixture g;
  // "--" is consumed itself, and "-port" after it is no longer a flag, so the port keeps its
  // default.
  ASSERT_TRUE(g.fs.Parse({"-name=x=y", "--", "-port", "1"}).ok());
  EXPECT_EQ(*g.name, "x=y");
  EXPECT_EQ(*g.port, 4001);
  EXPECT_EQ(g.fs.Args(), (std::vector<std::string>{"-port", "1"}));

  Fixture h;  // a lone "-" is an argument, and an empty value is a value
  ASSERT_TRUE(h.fs.Parse({"-name", "", "-"}).ok());
  EXPECT_EQ(h.fs.Args(), (std::vector<std::string>{"-"}));
}

TEST(Flags, ErrorsPrintMessageAndListing) {
  // Undefined flags are reported with one dash and without their value, however they were written.
  // The 20-digit port exceeds even the unsigned 64-bit range, so it fails as out of range while
  // digits are still being read.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port", "1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-fee-rate", "1e400"}, "invalid value \"1e400\" for flag -fee-rate: value out of range"},
      {{"-interval", "5"}, "invalid value \"5\" for flag -interval: parse error"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : cases) {
    Fixture f;
    auto st = f.fs.Parse(args);
    ASSERT_FALSE(st.ok()) << want;
    EXPECT_FALSE(Is(st.error(), ErrHelp));
    EXPECT_EQ(st.error().Message(), want);
    // The exact comparison also shows that the listing is printed once per failure.
    EXPECT_EQ(f.out, want + "\n" + kListing);
  }
}

TEST(Flags, HelpPrintsListingOnly) {
  for (std::string arg : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    // The help flag ends parsing at once, so "-nope" is never examined and adds no message.
    auto st = f.fs.Parse({"-name", "x", arg, "-nope"});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(Is(st.error(), ErrHelp)) << arg;
    EXPECT_EQ(f.out, kListing) << arg;
  }
}

TEST(Flags, NumberSyntax) {
  // Covers each base prefix and both ends of the range; the negative limit has a magnitude one
  // larger than the positive.
  const std::pair<std::string, int64_t> ints[] = {
      {"0", 0}, {"-12", -12}, {"+7", 7}, {"010", 8}, {"0o17", 15}, {"0b101", 5},
      {"0XfF", 255}, {"1_000", 1000}, {"0x_1F", 31},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [s, want] : ints) {
    auto r = ParseFlagInt(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_EQ(*r, want) << s;
  }
  // "08" fails because the leading zero selects octal, and "0x" because a prefix needs at least
  // one digit after it.
  const std::pair<std::string, std::string> badInts[] = {
      {"", "parse error"}, {"08", "parse error"}, {"0x", "parse error"}, {"1__0", "parse error"},
      {"_1", "parse error"}, {"1_", "parse error"}, {" 1", "parse error"},
      {"9223372036854775808", "value out of range"}, {"-9223372036854775809", "value out of range"},
  };
  for (const auto& [s, want] : badInts) {
    auto r = ParseFlagInt(s);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_EQ(r.error().Message(), want) << s;
  }
  // The finite values are exact in binary, so EXPECT_EQ can compare them without a tolerance.
  const std::pair<std::string, double> floats[] = {
      {"1.5", 1.5}, {"-.5", -0.5}, {"1e3", 1000}, {"5.", 5}, {"0x1p-2", 0.25}, {"1_0.5", 10.5},
      {"inf", INFINITY}, {"-Infinity", -INFINITY},
  };
  for (const auto& [s, want] : floats) {
    auto r = ParseFlagFloat(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_EQ(*r, want) << s;
  }
  // strtod alone would accept " 1", "nan(1)" and "0x1.8"; the syntax pattern is what rejects them.
  for (std::string bad : {"", ".", "e5", "1e", "0x1.8", "1.5x", " 1", "nan(1)", "1__0"}) {
    EXPECT_FALSE(ParseFlagFloat(bad).ok()) << bad;
  }
  // NaN compares unequal to itself, so it cannot go in the table above.
  EXPECT_TRUE(std::isnan(*ParseFlagFloat("NaN")));
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseFlagBool(t));
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseFlagBool(f));
  EXPECT_FALSE(ParseFlagBool("yes").ok());
}

// Pairs values on both sides of each switch of style: 100000 against 1e6, and 0.0001 against
// 0.00001.
TEST(Flags, FloatDefaultsUseTheShortestGForm) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"}, {0.05, "0.05"}, {100000, "100000"}, {1e6, "1e+06"}, {1.5e7, "1.5e+07"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {123456.7, "123456.7"}, {-2.5, "-2.5"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatFloatG(v), want) << v;
}

}  // namespace
}  // namespace lodestash::util
