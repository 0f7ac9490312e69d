#include "util/log_limiter.h"

#include <gtest/gtest.h>

#include "util/testing/log_lines.h"

namespace lodestash::util {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;

struct FakeClock {
  Clock::time_point t = Clock::time_point{} + 1h;
  std::function<Clock::time_point()> Fn() {
    return [this] { return t; };
  }
};

// A flood of one kind of line passes its burst, then one line per interval
// that reports what was held back; other kinds keep their own allowance.
TEST(LogLimiter, BurstThenOnePerIntervalWithSuppressedCount) {
  LogLines lines;
  FakeClock clock;
  LogLimiter limited(lines.Log(), {.burst = 3, .interval = 1s, .now = clock.Fn()});
  for (int i = 0; i < 1000; ++i) limited("flood", "p2p: refused stream {}", i);
  limited("other", "p2p: something else");
  EXPECT_EQ(lines.All(),
            (std::vector<std::string>{"p2p: refused stream 0", "p2p: refused stream 1",
                                      "p2p: refused stream 2", "p2p: something else"}));
  EXPECT_EQ(limited.Suppressed(), 997u);

  clock.t += 1500ms;  // one and a half lines' worth of allowance
  limited("flood", "p2p: refused stream {}", 1000);
  limited("flood", "p2p: refused stream {}", 1001);
  clock.t += 500ms;
  limited("flood", "p2p: refused stream {}", 1002);
  auto all = lines.All();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4], "p2p: refused stream 1000 (997 similar lines suppressed)");
  EXPECT_EQ(all[5], "p2p: refused stream 1002 (1 similar line suppressed)");

  // After a quiet period the whole burst is back, and no more.
  clock.t += 1h;
  for (int i = 0; i < 10; ++i) limited("flood", "again");
  EXPECT_EQ(lines.Count("again"), 3u);
}

// A sink counts every line under its key; keys beyond the table's size share
// one allowance instead of growing the table.
TEST(LogLimiter, SinksAndTooManyKeys) {
  LogLines lines;
  FakeClock clock;
  LogLimiter limited(lines.Log(), {.burst = 2, .interval = 1s, .now = clock.Fn()});
  Log yamux = limited.Sink("yamux");
  for (int i = 0; i < 50; ++i) yamux("yamux: line {}", i);
  EXPECT_EQ(lines.CountPrefix("yamux: line"), 2u);

  for (size_t i = 0; i < LogLimiter::kMaxKeys + 100; ++i) {
    limited(fmt::format("key{}", i), "k {}", i);
  }
  // The table's keys each passed once; the hundred extra share a burst of two.
  EXPECT_EQ(lines.CountPrefix("k "), LogLimiter::kMaxKeys - 1 + 2);
}

TEST(LogLimiter, DisabledLogFormatsNothing) {
  LogLimiter limited{Log()};
  EXPECT_FALSE(limited.Sink("x").Enabled());
  limited("x", "{}", 1);
  EXPECT_EQ(limited.Suppressed(), 0u);
}

}  // namespace
}  // namespace lodestash::util
