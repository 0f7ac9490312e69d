// Bootstrap grants are bounded per address group and per UTC day, durably.
#include <gtest/gtest.h>

#include "center/ledger.h"
#include "center/ledger_test_util.h"
#include "util/testing/temp_dir.h"

namespace lodestash::center {
namespace {

using namespace std::chrono_literals;
using testing::ExampleSettings;
using testing::MustOpen;
using util::testing::TempDir;

const Time kDay1 = Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1).time_since_epoch());

std::string key(int i) { return fmt::format("{:064x}", i); }

int64_t registerFrom(Ledger& l, int i, std::string_view group, Time now) {
  auto r = l.RegisterAccount(key(i), GrantOrigin{std::string(group), now});
  EXPECT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r.ok() && r->created);
  return r.ok() ? r->spendable : -1;
}

size_t addressCounters(Ledger& l) {
  size_t n = 0;
  EXPECT_TRUE(l.View([&](ReadTxn& tx) {
                 return tx.ForEach(Bucket::kSystem,
                                   [&](std::string_view k, std::string_view) -> Result<bool> {
                                     n += k.starts_with("grants_addr/");
                                     return true;
                                   });
               }).ok());
  return n;
}

TEST(LedgerGrants, BoundedPerAddressAndPerDayAcrossRestartsAndReset) {
  TempDir dir;
  LedgerSettings s = ExampleSettings();  // grant 1000
  s.grantsPerAddressPerDay = 2;
  s.grantsPerDay = 3;
  int next = 0;
  {
    auto l = MustOpen(dir.path(), s);
    ASSERT_NE(l, nullptr);
    // One address: its two grants, then accounts with 0 (still created).
    EXPECT_EQ(registerFrom(*l, next++, "203.0.113.7", kDay1), 1000);
    EXPECT_EQ(registerFrom(*l, next++, "203.0.113.7", kDay1 + 1h), 1000);
    EXPECT_EQ(registerFrom(*l, next++, "203.0.113.7", kDay1 + 2h), 0);
    // Re-registering an existing key takes nothing and answers its balance.
    auto again = l->RegisterAccount(key(0), GrantOrigin{"198.51.100.1", kDay1});
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->spendable, 1000);
    // Another address gets the day's last grant; then the day is spent for all.
    EXPECT_EQ(registerFrom(*l, next++, "198.51.100.1", kDay1), 1000);
    EXPECT_EQ(registerFrom(*l, next++, "192.0.2.1", kDay1), 0);
    auto day = l->GrantsOn(kDay1 + 23h);
    ASSERT_TRUE(day.ok());
    EXPECT_EQ(day->grants, 3);
    EXPECT_EQ(day->tokens, 3000);
    // Without an origin (the operator's own tools) there is no bound.
    auto tool = l->RegisterAccount(key(next++));
    ASSERT_TRUE(tool.ok());
    EXPECT_EQ(tool->spendable, 1000);
  }
  {
    // A restart resets nothing.
    auto l = MustOpen(dir.path(), s);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(registerFrom(*l, next++, "192.0.2.1", kDay1 + 23h), 0);
    EXPECT_EQ(addressCounters(*l), 2u);
    // The next UTC day grants again and drops the old day's counters.
    Time day2 = kDay1 + 24h;
    EXPECT_EQ(registerFrom(*l, next++, "203.0.113.7", day2), 1000);
    EXPECT_EQ(addressCounters(*l), 1u);
    auto d2 = l->GrantsOn(day2);
    ASSERT_TRUE(d2.ok());
    EXPECT_EQ(d2->grants, 1);
    EXPECT_EQ(l->GrantsOn(kDay1)->grants, 0);  // the old day is gone
  }
}

}  // namespace
}  // namespace lodestash::center
