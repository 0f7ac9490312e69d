/*
 * Exercises the ledger through its public calls on real stores in temporary directories, covering
 * opening, accounts, system settings, lease listings and rollback. Tests of opening build their
 * own settings, while the rest share a fixture that opens a new ledger with the example settings,
 * so the numbers they expect (grant 1000, fee rate 10) come from there. Where a test needs a state
 * the normal calls do not produce, such as a record that does not decode, it writes raw bytes in
 * an Update transaction and then checks what the public calls report. Stored text is read back
 * directly where the getter's value alone would not show what was written.
 */
#include "center/ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "center/ledger_test_util.h"
#include "util/testing/temp_dir.h"

namespace lodestash::center {
namespace {

using namespace std::chrono_literals;
using testing::ExampleSettings;
using testing::MustOpen;
using util::testing::TempDir;

const std::string kA(64, 'a');
// Midnight UTC on 1 March 2025; a fixed time keeps the tests independent of the clock.
const Time kT = Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1).time_since_epoch());

// Returns the stored text of a system key, bypassing the typed getters. The "<absent>" marker
// keeps a missing key distinct from a stored value; a failed read also returns it, but fails the
// test as well.
std::string RawSystem(Ledger& l, std::string_view key) {
  std::string out = "<absent>";
  EXPECT_TRUE(l.View([&](ReadTxn& tx) -> Status {
    LS_TRY(std::optional<std::string> v, tx.Get(Bucket::kSystem, key));
    if (v) out = *v;
    return util::Ok();
  }).ok());
  return out;
}

TEST(LedgerOpenTest, FileModeBucketsAndFeeRateSeed) {
  TempDir dir;
  LedgerSettings s = ExampleSettings();
  s.initialFeeRate = 0;
  {
    // The inner scope destroys this ledger before the same directory is opened again below, so the
    // second open reads what was really stored.
    auto l = MustOpen(dir.path(), s);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(RawSystem(*l, kFeeRateKey), "0");  // 0 is written too
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "ledger.mdb").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A stored rate survives a reopen with another configured rate.
  s.initialFeeRate = 12.75;
  auto l = MustOpen(dir.path(), s);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(RawSystem(*l, kFeeRateKey), "0");
  EXPECT_EQ(*l->GetSystemFeeRate(), 0);
}

TEST(LedgerOpenTest, SettingsAreAdjusted) {
  TempDir dir;
  LedgerSettings s;
  s.defaultGraceTime = -4;
  s.unitDuration = -5s;
  s.rebalanceReserveTime = -1;
  s.rebalanceReservePoolCap = -9;
  s.firstPeriodTime = -2;
  s.rate = 0;
  s.holdingTime = 0;
  s.failurePenaltyRank = -3;
  auto l = MustOpen(dir.path(), s);
  ASSERT_NE(l, nullptr);
  // Negative times become 0, except the unit, which falls back to one hour since it must be
  // positive. Rate 0 and penalty rank -3 are both raised to 1.
  const LedgerSettings& got = l->Settings();
  EXPECT_EQ(got.defaultGraceTime, 0);
  EXPECT_EQ(got.unitDuration, std::chrono::nanoseconds(1h));
  EXPECT_EQ(got.rebalanceReserveTime, 0);
  EXPECT_EQ(got.rebalanceReservePoolCap, -9);  // stays: means "no cap"
  EXPECT_EQ(got.firstPeriodTime, 0);
  EXPECT_EQ(got.rate, 1);
  EXPECT_EQ(got.holdingTime, 0);
  EXPECT_EQ(got.failurePenaltyRank, 1);

  TempDir dir2;
  s.defaultGraceTime = 72;
  // A negative holding time takes the grace time. Grace is now 72 because the first round's
  // adjusted grace of 0 could not show where the value came from.
  s.holdingTime = -1;
  // The old ledger is destroyed only after the new one has opened, so both exist for a moment; the
  // second directory keeps them apart.
  l = MustOpen(dir2.path(), s);
  EXPECT_EQ(l->Settings().holdingTime, 72);
}

TEST(LedgerOpenTest, RefusesAnOutOfRangeFeeRateSeed) {
  // NaN needs its own case: it compares false with both bounds, so a check written as "below 0 or
  // above 100" would let it through.
  for (double rate : {-0.5, 100.01, std::nan(""), std::numeric_limits<double>::infinity()}) {
    TempDir dir;
    LedgerSettings s = ExampleSettings();
    s.initialFeeRate = rate;
    auto l = OpenLedger(dir.path(), s);
    ASSERT_FALSE(l.ok()) << rate;
    EXPECT_NE(l.error().Message().find("outside 0-100"), std::string::npos) << l.error().Message();
  }
  TempDir dir;
  auto l = OpenLedger(dir.path() / "missing" / "dir", ExampleSettings());
  ASSERT_FALSE(l.ok());
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(l.error().Message().rfind("open ledger db: ", 0), 0u) << l.error().Message();
}

// Gives each test a new directory and ledger. dir_ is declared before ledger_, so the ledger is
// destroyed first, while its directory still exists.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger_ = MustOpen(dir_.path(), ExampleSettings());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use ledger_
    // without checking it.
    ASSERT_NE(ledger_, nullptr);
  }
  TempDir dir_;
  std::unique_ptr<Ledger> ledger_;
};

TEST_F(LedgerTest, RegistrationPaysTheGrantOnce) {
  auto r = ledger_->RegisterAccount(kA);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->created);
  EXPECT_EQ(r->spendable, 1000);
  ASSERT_TRUE(ledger_->AdjustBalance(kA, -100).ok());
  r = ledger_->RegisterAccount(kA);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->created);
  // 1000 - 100 = 900: registering again reports the current balance and neither pays the grant
  // again nor resets the account.
  EXPECT_EQ(r->spendable, 900);

  // Keys are taken exactly as given: upper case is another account.
  std::string upper(64, 'A');
  r = ledger_->RegisterAccount(upper);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->created);
  EXPECT_EQ(ledger_->ListAccounts()->size(), 2u);

  // A grant of 0 still creates the account.
  TempDir dir;
  LedgerSettings s = ExampleSettings();
  s.bootstrapGrant = 0;
  auto l = MustOpen(dir.path(), s);
  r = l->RegisterAccount(kA);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->created);
  EXPECT_EQ(r->spendable, 0);
  EXPECT_TRUE(l->GetAccount(kA).ok());
}

TEST_F(LedgerTest, AdjustBalanceFloorsAtZeroAndNeedsAnAccount) {
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());
  ASSERT_TRUE(ledger_->AdjustBalance(kA, -800).ok());
  // Adds a pending earning of 9 beside the 200 spendable tokens left. No lease L1 has been opened;
  // the credit does not need one.
  ASSERT_TRUE(ledger_->Update([&](WriteTxn& tx) {
    return creditPending(tx, kA, "L1", 9, kT);
  }).ok());
  auto a = ledger_->AdjustBalance(kA, -500);  // 200 - 500
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->spendable, 0);
  EXPECT_EQ(a->PendingTotal(), 9);  // pending and rank untouched
  EXPECT_EQ(ledger_->GetAccount(kA)->spendable, 0);

  auto missing = ledger_->AdjustBalance(std::string(64, 'f'), 50);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(util::Is(missing.error(), ErrAccountNotFound));
  EXPECT_EQ(missing.error().Message(), "account not found");
  // The refused adjustment must not have created the account as a side effect.
  EXPECT_FALSE(ledger_->GetAccount(std::string(64, 'f')).ok());

  // An adjustment beyond the int64 range is refused, not wrapped.
  ASSERT_TRUE(ledger_->AdjustBalance(kA, 10).ok());
  // The balance of 10 matters here: 10 plus the int64 maximum overflows, while the same adjustment
  // on a balance of 0 would fit.
  auto over = ledger_->AdjustBalance(kA, std::numeric_limits<int64_t>::max());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(ledger_->GetAccount(kA)->spendable, 10);
}

TEST_F(LedgerTest, GetRanksListsOnlyReadableRecords) {
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());
  std::string broken(64, 'e');
  ASSERT_TRUE(ledger_->Update([&](WriteTxn& tx) { return tx.Put(Bucket::kAccounts, broken, "{not json"); }).ok());
  // One good record, one key that was never registered and one undecodable record: the last two
  // are left out without failing the call.
  auto ranks = ledger_->GetRanks({kA, std::string(64, 'd'), broken});
  ASSERT_TRUE(ranks.ok());
  ASSERT_EQ(ranks->size(), 1u);
  EXPECT_EQ(ranks->at(kA), 0);
  EXPECT_TRUE(ledger_->GetRanks({})->empty());

  // The listing stops at the undecodable record.
  auto list = ledger_->ListAccounts();
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().Message().find("decode account"), std::string::npos);
}

TEST_F(LedgerTest, SettingsRoundTrip) {
  EXPECT_EQ(*ledger_->GetSystemFeeRate(), 10);
  struct Case {
    double rate;
    const char* text;
  };
  // The rate is stored as plain decimal text with no exponent and no padding zeros, so 1e-7
  // becomes "0.0000001". Reading it back must give exactly the same double.
  for (Case c : {Case{2.5, "2.5"}, Case{100, "100"}, Case{0, "0"}, Case{12.75, "12.75"},
                 Case{0.1, "0.1"}, Case{1e-7, "0.0000001"}}) {
    ASSERT_TRUE(ledger_->SetSystemFeeRate(c.rate).ok());
    EXPECT_EQ(RawSystem(*ledger_, kFeeRateKey), c.text);
    EXPECT_EQ(*ledger_->GetSystemFeeRate(), c.rate);
  }
  auto bad = ledger_->SetSystemFeeRate(101);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "fee rate must be 0-100");
  EXPECT_FALSE(ledger_->SetSystemFeeRate(std::nan("")).ok());

  // Writes past the setter's check. The getter must then report an error instead of falling back
  // to a default rate.
  ASSERT_TRUE(ledger_->Update([&](WriteTxn& tx) { return tx.Put(Bucket::kSystem, kFeeRateKey, "x1"); }).ok());
  EXPECT_FALSE(ledger_->GetSystemFeeRate().ok());

  EXPECT_EQ(*ledger_->GetMinSupportedVersion(), "");
  // Reading a version that was never set must not store one.
  EXPECT_EQ(RawSystem(*ledger_, kMinSupportedVersionKey), "<absent>");
  ASSERT_TRUE(ledger_->SetMinSupportedVersion("1.4.2").ok());
  EXPECT_EQ(*ledger_->GetMinSupportedVersion(), "1.4.2");
  ASSERT_TRUE(ledger_->SetMinSupportedVersion("").ok());
  EXPECT_EQ(RawSystem(*ledger_, kMinSupportedVersionKey), "");

  EXPECT_EQ(*ledger_->GetRebalanceReserveBalance(), 0);
  EXPECT_TRUE(IsInternalAccountKey("__system__"));
  EXPECT_TRUE(IsInternalAccountKey("__rebalance_reserve__"));
  EXPECT_FALSE(IsInternalAccountKey(kA));
  // Internal keys are matched whole, so lacking the closing underscores is enough to make this an
  // ordinary key.
  EXPECT_FALSE(IsInternalAccountKey("__system"));
}

TEST_F(LedgerTest, LeaseListsAreInKeyByteOrder) {
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());
  std::string other(64, 'b');
  ASSERT_TRUE(ledger_->RegisterAccount(other).ok());
  // Eleven leases bring in two-digit ids, which sort before L2 in byte order. Odd numbers go to kA
  // and multiples of 3 to p2, so L3 and L9 belong to both lists and L6 only to p2's.
  for (int i = 1; i <= 11; ++i) {
    const std::string& req = i % 2 ? kA : other;
    auto o = ledger_->OpenLease(req, i % 3 ? "p1" : "p2", "peer", "h" + std::to_string(i), 1, kT);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->lease_id, "L" + std::to_string(i));
  }
  auto ids = [](const Result<std::vector<Lease>>& r) {
    std::vector<std::string> out;
    for (const Lease& l : *r) out.push_back(l.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(ledger_->ListAllLeases()),
            (V{"L1", "L10", "L11", "L2", "L3", "L4", "L5", "L6", "L7", "L8", "L9"}));
  EXPECT_EQ(ids(ledger_->ListLeasesForRequester(kA)), (V{"L1", "L11", "L3", "L5", "L7", "L9"}));
  EXPECT_EQ(ids(ledger_->ListLeasesForProvider("p2")), (V{"L3", "L6", "L9"}));
  EXPECT_TRUE(ledger_->ListLeasesForProvider("nobody")->empty());
}

// One damaged record must not hide every other lease from the auditor and
// the admin listing; the per-account listings cannot tell whose it was.
TEST_F(LedgerTest, FullLeaseListingSkipsADamagedRecordAndNamesIt) {
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(ledger_->OpenLease(kA, "p1", "peer", "h" + std::to_string(i), 1, kT).ok());
  }
  // Replaces the valid record of L2 with cut-off JSON under the same key.
  ASSERT_TRUE(
      ledger_->Update([](WriteTxn& tx) { return tx.Put(Bucket::kLeases, "L2", "{"); }).ok());
  std::vector<std::string> damaged;
  auto all = ledger_->ListAllLeases(&damaged);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  std::vector<std::string> ids;
  for (const Lease& l : *all) ids.push_back(l.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"L1", "L3"}));
  EXPECT_EQ(damaged, std::vector<std::string>{"L2"});
  // Without a vector for the damaged ids the listing still skips the record, leaving L1 and L3.
  EXPECT_EQ(ledger_->ListAllLeases()->size(), 2u);
  EXPECT_FALSE(ledger_->ListLeasesForRequester(kA).ok());
  EXPECT_FALSE(ledger_->ListLeasesForProvider("p1").ok());
}

TEST_F(LedgerTest, FailedTransactionLeavesNoTrace) {
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());
  Status st = ledger_->Update([&](WriteTxn& tx) -> Status {
    // The credit succeeds inside the transaction, so there is a write to undo when the function
    // returns its error; the balance must be 1000 afterwards, not 1005.
    LS_TRY_STATUS(creditAccount(tx, kA, 5));
    LS_TRY(uint64_t n, tx.NextSequence(Bucket::kTickets));
    EXPECT_EQ(n, 1u);
    return Error::New("boom");
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ledger_->GetAccount(kA)->spendable, 1000);
  // A credit to an account whose record does not decode aborts as well.
  ASSERT_TRUE(ledger_->Update([&](WriteTxn& tx) { return tx.Put(Bucket::kAccounts, "bad", "[1]"); }).ok());
  st = ledger_->Update([&](WriteTxn& tx) -> Status {
    // The good credit comes first on purpose: the failure of the second must take it back too.
    LS_TRY_STATUS(creditAccount(tx, kA, 5));
    return creditAccount(tx, "bad", 5);
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ledger_->GetAccount(kA)->spendable, 1000);
}

}  // namespace
}  // namespace lodestash::center
