/*
 * Checks the exact text of the formatting helpers: tables of cases cover quoting, durations and
 * RFC 3339 times, and the log tests read back real files from temporary folders. Expectations that
 * depend on local time run while a scoped object holds TZ at a fixed value. Standard output is
 * captured around log calls, so the printed form and the stamped file form are compared
 * separately. TZ and the captured stream belong to the whole process, so these tests must not run
 * concurrently on its threads.
 */
#include "util/format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "util/testing/temp_dir.h"

namespace lodestash::util {
namespace {

using std::chrono::nanoseconds;

TEST(Format, QuoteEscapesLikeGoQuote) {
  // The inputs are std::string so that the case with a NUL byte can give its length of 3; a plain
  // literal would end at the NUL. A lone \xff and a lead byte \xc3 with nothing after it both
  // count as invalid UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff and \xc3", R"("\xff and \xc3")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xc2\xa0", R"("\u00a0")"},           // no-break space: not printable
      {"\xe2\x80\x8b", R"("\u200b")"},       // zero width space (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // an encoded U+FFFD is printable
      {"my instance", R"("my instance")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

TEST(Format, DurationText) {
  using namespace std::chrono;
  // INT64_MIN has no positive counterpart in 64 signed bits, so a formatter that simply negated
  // its input would overflow there. Its text ends in 8 where that of INT64_MAX ends in 7.
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {500ns, "500ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {1200us, "1.2ms"},
      {1500ms, "1.5s"},
      {3040ms, "3.04s"},
      {-2s, "-2s"},
      {10min, "10m0s"},
      {90500ms, "1m30.5s"},
      {1h, "1h0m0s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(Format, ParseDuration) {
  using namespace std::chrono;
  // Both code points for the micro sign are accepted, U+00B5 and U+03BC. The last case has more
  // fraction digits than an int64 can hold and still gives 100ms, since digits finer than a
  // nanosecond add nothing.
  const std::pair<std::string, nanoseconds> good[] = {
      {"0", 0ns},         {"-0", 0ns},          {"1.5s", 1500ms},   {"10m", 10min},
      {"1h30m", 90min},   {"-2ms", -2ms},       {"+5s", 5s},        {".5s", 500ms},
      {"1.s", 1s},        {"1\xc2\xb5s", 1us},  {"1\xce\xbcs", 1us}, {"3us", 3us},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"0.1000000000000000000000000001s", 100ms},
  };
  for (const auto& [in, want] : good) {
    auto r = ParseDuration(in);
    // ASSERT leaves the test on failure, so r is dereferenced below only when it holds a value.
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), want.count()) << in;
  }
  // 3000000h is 1.08e19 ns, above the int64 limit of about 9.22e18, although it would still fit 64
  // unsigned bits.
  const std::pair<std::string, std::string> bad[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"s", R"(time: invalid duration "s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& [in, want] : bad) {
    auto r = ParseDuration(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Message(), want);
  }
}

// Runs a test body under a fixed local time zone, restoring the old one.
class WithTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
  // makes the C library take up the new zone.
  explicit WithTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~WithTimeZone() {
    // A variable that was not set is removed again, because an empty TZ would mean UTC and not the
    // system's default zone.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TimePoint at(int64_t unixSeconds, int64_t nanos) {
  return TimePoint(std::chrono::seconds(unixSeconds)) + nanoseconds(nanos);
}

TEST(Format, RFC3339NanoInLocalZoneAndUTC) {
  const TimePoint t = at(1741356309, 120000000);  // 2025-03-07 14:05:09.12 UTC
  struct Case {
    const char* tz;
    std::string want;
  };
  // A POSIX TZ string gives the offset to add to local time to reach UTC, so its sign is reversed:
  // ABC-5:30 lies east of Greenwich, and 14:05 UTC becomes 19:35 with +05:30.
  const Case cases[] = {
      {"UTC0", "2025-03-07T14:05:09.12Z"},
      {"ABC-2", "2025-03-07T16:05:09.12+02:00"},
      {"ABC-5:30", "2025-03-07T19:35:09.12+05:30"},
      {"ABC+3", "2025-03-07T11:05:09.12-03:00"},
  };
  for (const auto& c : cases) {
    WithTimeZone tz(c.tz);
    EXPECT_EQ(FormatRFC3339Nano(t), c.want) << c.tz;
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, t) << c.want;
  }
  EXPECT_EQ(FormatRFC3339NanoUTC(at(1741356309, 0)), "2025-03-07T14:05:09Z");
  // The zeros here precede the last digit, so all nine places stay.
  EXPECT_EQ(FormatRFC3339NanoUTC(at(1741356309, 1)), "2025-03-07T14:05:09.000000001Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(at(0, 999999999)), "1970-01-01T00:00:00.999999999Z");
}

TEST(Format, ParseRFC3339RejectsMalformedTimes) {
  // Among the cases are a missing zone, a space for the T, a day that February lacks, hour 24, a
  // dot without digits, an offset without its colon and trailing text.
  for (std::string_view bad :
       {"", "2025-03-07", "2025-03-07T14:05:09", "2025-03-07 14:05:09Z", "2025-02-30T00:00:00Z",
        "2025-03-07T24:00:00Z", "2025-03-07T14:05:09.Z", "2025-03-07T14:05:09+0200",
        "2025-03-07T14:05:09Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(Format, LogStampAndFileLog) {
  WithTimeZone tz("ABC-1");
  EXPECT_EQ(LogStamp(std::chrono::system_clock::from_time_t(1741356309)), "2025-03-07 15:05:09");

  testing::TempDir tmp("format-");
  const std::filesystem::path& dir = tmp.path();
  {
    Log log = FileLog(dir, "box.log");
    ::testing::internal::CaptureStdout();
    log("client: stored {} chunks", 3);
    log.Line("second line");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "client: stored 3 chunks\nsecond line\n");
  }
  std::ifstream in(dir / "box.log");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // regex_match must cover the whole content, so an extra or missing line fails too; the line
  // breaks inside the raw string are part of the pattern.
  EXPECT_TRUE(std::regex_match(content, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d client: stored 3 chunks
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d second line
)"))) << content;
  struct stat st{};
  ASSERT_EQ(::stat((dir / "box.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder that cannot hold the file: standard output only, no failure.
  Log stdoutOnly = FileLog(dir / "missing", "box.log");
  ::testing::internal::CaptureStdout();
  stdoutOnly("still printed");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "still printed\n");
}

TEST(Format, FileLogRotatesBySize) {
  testing::TempDir tmp("format-");
  const std::filesystem::path& dir = tmp.path();
  // An old file from a previous run is counted from its size.
  {
    // These 901 bytes leave room for one 68-byte log line (969); a second would make 1037, past
    // the limit of 1024, and so has to rotate.
    std::ofstream old(dir / "center.log");
    old << std::string(900, 'o') << "\n";
  }
  // With keep at 2 the numbered files end at .2. A fresh file takes 15 lines (1020 bytes), so 200
  // lines rotate many times and push the old content out.
  Log log = FileLog(dir, "center.log", FileLogOptions{1024, 2});
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 200; ++i) log("center: GET /x from 10.0.0.1:{} -> 200 (1ms)", 40000 + i);
  ::testing::internal::GetCapturedStdout();
  auto read = [&](const std::string& name) {
    std::ifstream in(dir / name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Three files at most, each within the limit, the newest lines in the
  // unnumbered one and no line split between files.
  EXPECT_FALSE(std::filesystem::exists(dir / "center.log.3"));
  for (std::string name : {"center.log", "center.log.1", "center.log.2"}) {
    SCOPED_TRACE(name);
    std::string content = read(name);
    EXPECT_LE(content.size(), 1024u);
    EXPECT_GT(content.size(), 0u);
    EXPECT_EQ(content.back(), '\n');
  }
  EXPECT_NE(read("center.log").find(":40199 -> 200"), std::string::npos);
  EXPECT_NE(read("center.log.1").find(" -> 200"), std::string::npos);
  struct stat st {};
  // By now the unnumbered file is one that rotation created, not the one the ofstream made, so
  // this checks the mode of replacement files.
  ASSERT_EQ(::stat((dir / "center.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace lodestash::util
