// Bounds on what clients put into the access log.
#include "http/access_log.h"

#include <gtest/gtest.h>

namespace lodestash::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(AccessLogLimiter, EachClientGetsABurstThenARateAndItsLossesAreCounted) {
  AccessLogLimiter lim(AccessLogLimiter::Options{10, 5, 100});
  auto t0 = Clock::now();
  size_t allowed = 0;
  for (int i = 0; i < 50; ++i) allowed += lim.Allow("10.0.0.1", t0).allow;
  EXPECT_EQ(allowed, 5u);
  // Another client is not held back by the first.
  EXPECT_TRUE(lim.Allow("10.0.0.2", t0).allow);
  // 100 ms later one more line is due, and with it the count of the lost.
  auto d = lim.Allow("10.0.0.1", t0 + 100ms);
  ASSERT_TRUE(d.allow);
  ASSERT_EQ(d.reports.size(), 1u);
  EXPECT_EQ(d.reports[0].client, "10.0.0.1");
  EXPECT_EQ(d.reports[0].suppressed, 45u);
  // Losses of a client that went quiet are reported by a later call.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(lim.Allow("10.0.0.1", t0 + 100ms).allow);
  auto later = lim.Allow("10.0.0.2", t0 + 2s);
  ASSERT_EQ(later.reports.size(), 1u);
  EXPECT_EQ(later.reports[0].suppressed, 3u);
}

TEST(AccessLogLimiter, TheClientTableStaysBounded) {
  AccessLogLimiter lim(AccessLogLimiter::Options{1, 1, 64});
  auto t = Clock::now();
  ASSERT_TRUE(lim.Allow("victim", t).allow);
  EXPECT_FALSE(lim.Allow("victim", t).allow);  // one loss pending
  uint64_t reported = 0;
  for (int i = 0; i < 10000; ++i) {
    for (const auto& r : lim.Allow("10.1." + std::to_string(i), t).reports) {
      if (r.client == "victim") reported += r.suppressed;
    }
    ASSERT_LE(lim.Clients(), 64u);
  }
  // Its entry was evicted, and its loss reported on the way out.
  EXPECT_EQ(reported, 1u);
}

TEST(AccessLogFields, ClientTextStaysOnOneBoundedLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/x", "/api/v1/x"},
      {"/x\ncenter: fake line", "/x\\ncenter: fake line"},
      {std::string("a\x1b[31m\r\t\\b", 10), "a\\x1b[31m\\r\\t\\\\b"},
      {std::string(300, 'p'), std::string(256, 'p') + "...(+44 bytes)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LogField(in), want);
  EXPECT_EQ(ClientHost("127.0.0.1:5000"), "127.0.0.1");
  EXPECT_EQ(ClientHost("[::1]:80"), "::1");
}

TEST(AccessLog, AddressGroupCountsAnIPv6ClientByItsSlash64) {
  const std::pair<std::string, std::string> cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::ffff:198.51.100.9", "198.51.100.9"},  // IPv4-mapped: the IPv4 address
      {"", ""},
      {"not-an-address", ""},
      {"203.0.113.7:80", ""},
      {std::string(100, '1'), ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AddressGroup(in), want) << in;
}

}  // namespace
}  // namespace lodestash::http
