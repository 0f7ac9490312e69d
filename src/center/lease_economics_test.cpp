/*
 * Replays the life of a lease against a ledger in a temporary directory and checks the token
 * arithmetic to the unit. A typical test opens the ledger, registers the requester for a starting
 * grant, then opens, confirms, renews and ends leases at explicit times. Opening charges the
 * requester's spendable balance; confirming moves the reserve to a pool; settling pays the
 * provider's pending earnings and the fee sink, then refills the deposit from the requester. At
 * the example rate a block costs 2 tokens an hour, so 1800 s make one token. Several tests finish
 * by checking that all tokens still add up to the grant of 1000.
 */
#include <gtest/gtest.h>

#include "center/ledger.h"
#include "center/ledger_test_util.h"
#include "util/testing/temp_dir.h"

namespace lodestash::center {
namespace {

using namespace std::chrono_literals;
using testing::CountTokens;
using testing::ExampleSettings;
using testing::MustOpen;
using util::testing::TempDir;

const std::string kA(64, 'a');  // requester
const std::string kP(64, 'b');  // provider
const std::string kHash(64, 'c');
// Times are passed in as offsets from this fixed instant, so the expected marks and amounts do not
// depend on the wall clock.
const Time kT = Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1).time_since_epoch());

// Holds one ledger on one temporary directory. Tests that loop over settings open a local
// directory and ledger per case instead, so balances from one case cannot leak into the next.
class LeaseTest : public ::testing::Test {
 protected:
  // Calling this a second time reopens the same directory with its stored state. Reset ledger_
  // first, because the right side of the assignment runs while the old ledger still exists.
  void Open(const LedgerSettings& s) {
    settings_ = s;
    ledger_ = MustOpen(dir_.path(), s);
    ASSERT_NE(ledger_, nullptr);
  }
  // Returns -1 when the account cannot be read, so a missing account is not mistaken for one with
  // balance 0.
  int64_t Spendable(const std::string& pub) {
    auto a = ledger_->GetAccount(pub);
    return a ? a->spendable : -1;
  }
  // Unlike Spendable, a failed lookup is a test failure here, and the default Account lets the
  // remaining checks run. Tests that expect no account call GetAccount directly.
  Account Acct(const std::string& pub) {
    auto a = ledger_->GetAccount(pub);
    EXPECT_TRUE(a.ok()) << pub;
    return a ? *a : Account{};
  }
  Lease GetLease(const std::string& id) {
    auto l = ledger_->GetLease(id);
    EXPECT_TRUE(l.ok()) << id;
    return l ? *l : Lease{};
  }
  // Opens and confirms at the same instant, so billing starts at that time. With the example
  // settings and one block, a fresh requester is left with 852, a deposit of 144 and a first
  // period of 2, while the reserve of 2 is already in the pool. An empty ID means that opening
  // failed.
  std::string OpenAndConfirm(Time at, int64_t blocks = 1) {
    auto o = ledger_->OpenLease(kA, kP, "peerP", kHash, blocks, at);
    EXPECT_TRUE(o.ok()) << (o ? "" : o.error().Message());
    if (!o) return "";
    EXPECT_TRUE(ledger_->ConfirmLease(o->lease_id, at).ok());
    return o->lease_id;
  }
  // Gives a reserved account a balance directly, as earlier leases would.
  void Seed(std::string_view pub, int64_t amount) {
    // The credit is not taken from another account, so seeded tokens add to the ledger's total.
    ASSERT_TRUE(ledger_->Update([&](WriteTxn& tx) { return creditAccount(tx, pub, amount); }).ok());
  }

  // Declared before ledger_ and so destroyed after it: the ledger is gone before its directory
  // object is.
  TempDir dir_;
  LedgerSettings settings_;
  std::unique_ptr<Ledger> ledger_;
};

TEST_F(LeaseTest, WorkedExampleReplaysExactly) {
  Open(ExampleSettings());
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());

  // 1. open: deposit 144, reserve 2, first period 2; A keeps 852.
  auto o = ledger_->OpenLease(kA, kP, "peerP", kHash, 1, kT - 10s);
  // The lease is opened 10 s before kT and confirmed at kT. The gap shows that waiting for
  // confirmation is not billed. The charge is 144 + 2 + 2 = 148, which leaves 852 of 1000.
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->lease_id, "L1");
  EXPECT_EQ(o->deposit, 144);
  EXPECT_EQ(o->reserve, 2);
  EXPECT_EQ(o->first_period, 2);
  EXPECT_EQ(Spendable(kA), 852);
  EXPECT_EQ(GetLease("L1").status, "pending");
  // A pending lease has no settlement mark yet; confirming sets it.
  EXPECT_TRUE(IsZeroTime(GetLease("L1").last_settled_at));

  // 2. confirm at T: active, billed from T, the pool receives 2.
  auto c = ledger_->ConfirmLease("L1", kT);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->status, "active");
  EXPECT_EQ(c->last_settled_at, kT);
  EXPECT_EQ(*ledger_->GetRebalanceReserveBalance(), 2);

  // 3. T+1000s: worth 0.55 tokens, nothing moves.
  auto r = ledger_->Renew("L1", kT + 1000s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->gross_owed, 0);
  EXPECT_EQ(r->deposit_remaining, 144);
  // The mark must stay put when nothing is billed, or these 1000 s would be lost to the provider.
  EXPECT_EQ(GetLease("L1").last_settled_at, kT);
  EXPECT_EQ(Spendable(kA), 852);

  // 4. T+5400s: owed 3, fee 0; first period 2 and deposit 1; top-up 1.
  r = ledger_->Renew("L1", kT + 5400s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->gross_owed, 3);
  // Each settlement rounds its own fee down, so a small bill such as this one can carry no fee at
  // all.
  EXPECT_EQ(r->fee_amt, 0);
  EXPECT_EQ(r->provider_amt, 3);
  EXPECT_EQ(r->deposit_remaining, 144);
  Lease l = GetLease("L1");
  EXPECT_EQ(l.first_period_remaining, 0);
  EXPECT_EQ(l.last_settled_at, kT + 5400s);
  // Only the 1 token drawn from the deposit is topped up, 852 - 1. The 2 from the first period
  // were paid at opening and are not replaced.
  EXPECT_EQ(Spendable(kA), 851);
  Account p = Acct(kP);
  ASSERT_EQ(p.pending.size(), 1u);
  EXPECT_EQ(p.pending[0].amount, 3);
  EXPECT_EQ(p.pending[0].lease_id, "L1");
  // The holding time of 72 h runs from the settlement that earned the tokens, not from the start
  // of the lease.
  EXPECT_EQ(p.pending[0].matures_at, kT + 5400s + 72h);
  EXPECT_EQ(p.spendable, 0);

  // 5. T+49500s: owed 24 (of 24.5), fee 2, provider 22; 900 s stay unbilled.
  r = ledger_->Renew("L1", kT + 49500s);
  ASSERT_TRUE(r.ok());
  // The span since the last mark is 49500 - 5400 = 44100 s, or 12.25 h, which is worth 24.5
  // tokens.
  EXPECT_EQ(r->gross_owed, 24);
  EXPECT_EQ(r->fee_amt, 2);
  EXPECT_EQ(r->provider_amt, 22);
  EXPECT_EQ(r->deposit_remaining, 144);
  // The mark advances by the time that was paid for: 24 tokens are 43200 s, and 5400 + 43200 =
  // 48600. The other 900 s count towards the next settlement.
  EXPECT_EQ(GetLease("L1").last_settled_at, kT + 48600s);
  EXPECT_EQ(Spendable(kA), 827);
  EXPECT_EQ(Spendable(std::string(kSystemAccount)), 2);

  // 6. close at T+50400s: owed 1, refund 143; A ends with 970.
  auto refund = ledger_->Close("L1", kT + 50400s);
  ASSERT_TRUE(refund.ok());
  // Closing settles first: 50400 - 48600 = 1800 s is 1 token, taken from the deposit without a
  // top-up, so 143 of 144 come back.
  EXPECT_EQ(*refund, 143);
  EXPECT_EQ(Spendable(kA), 970);
  l = GetLease("L1");
  EXPECT_EQ(l.status, "closed");
  EXPECT_EQ(l.deposit_remaining, 0);
  // The three settlements earned 3 + 22 + 1. Closing does not make them spendable early.
  EXPECT_EQ(Acct(kP).PendingTotal(), 26);
  EXPECT_EQ(Spendable(std::string(kSystemAccount)), 2);
  EXPECT_EQ(*ledger_->GetRebalanceReserveBalance(), 2);
  // 970 with the requester, 26 pending, 2 in the fee sink and 2 in the pool.
  EXPECT_EQ(CountTokens(*ledger_).total, 1000);
}

TEST_F(LeaseTest, WorkedExampleWithFailureAfterStepFive) {
  Open(ExampleSettings());
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());
  std::string id = OpenAndConfirm(kT);
  ASSERT_TRUE(ledger_->Renew(id, kT + 5400s).ok());
  ASSERT_TRUE(ledger_->Renew(id, kT + 49500s).ok());
  // An unrelated earning of the same provider must survive the claw-back.
  ASSERT_TRUE(
      ledger_->Update([&](WriteTxn& tx) { return creditPending(tx, kP, "L99", 7, kT + 100h); })
          .ok());

  Lease before = GetLease(id);
  // Using the last settlement mark as the failure time leaves no unbilled span, so the refund is
  // just the deposit and the clawed-back earnings.
  auto refund = ledger_->CloseFailedLease(id, before.last_settled_at);
  ASSERT_TRUE(refund.ok());
  EXPECT_EQ(*refund, 169);  // deposit 144 + clawed-back 3 + 22
  // The requester ends with 996. The missing 4 are the fee of 2 and the reserve of 2, which a
  // failed lease does not give back.
  EXPECT_EQ(Spendable(kA), 827 + 169);
  Account p = Acct(kP);
  EXPECT_EQ(p.rank, -1);
  ASSERT_EQ(p.pending.size(), 1u);
  // The claw-back picks pending entries by lease ID, so the 7 tokens of L99 stay with the
  // provider.
  EXPECT_EQ(p.pending[0].lease_id, "L99");
  EXPECT_EQ(GetLease(id).status, "closed");

  // Closing again changes nothing.
  refund = ledger_->CloseFailedLease(id, kT + 60000s);
  ASSERT_TRUE(refund.ok());
  EXPECT_EQ(*refund, 0);
  // The rank penalty must not be applied twice either, even though the second call carries a later
  // time.
  EXPECT_EQ(Acct(kP).rank, -1);
}

TEST_F(LeaseTest, OpenReusesAnOpenLeaseOfTheSameTriple) {
  Open(ExampleSettings());
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());
  auto first = ledger_->OpenLease(kA, kP, "peer1", kHash, 1, kT);
  ASSERT_TRUE(first.ok());
  // Pending, and then active: same ID, charged once; the peer ID plays no part.
  auto again = ledger_->OpenLease(kA, kP, "peer2", kHash, 1, kT);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->lease_id, first->lease_id);
  EXPECT_EQ(again->first_period, 2);
  EXPECT_EQ(Spendable(kA), 852);
  ASSERT_TRUE(ledger_->ConfirmLease(first->lease_id, kT).ok());
  ASSERT_TRUE(ledger_->Renew(first->lease_id, kT + 5400s).ok());  // first period paid out
  again = ledger_->OpenLease(kA, kP, "peer2", kHash, 1, kT + 5400s);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->lease_id, first->lease_id);
  EXPECT_EQ(again->deposit, 144);
  EXPECT_EQ(again->reserve, 2);
  EXPECT_EQ(again->first_period, 2);  // the payment, not the remainder

  // Another provider key or hash is another lease.
  auto other = ledger_->OpenLease(kA, std::string(64, 'd'), "peer1", kHash, 1, kT);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->lease_id, "L2");

  // After the first one ends, opening again creates and charges anew.
  ASSERT_TRUE(ledger_->Close(first->lease_id, kT + 5400s).ok());
  int64_t before = Spendable(kA);
  auto fresh = ledger_->OpenLease(kA, kP, "peer1", kHash, 1, kT + 6000s);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->lease_id, "L3");
  // The full 148 is charged again. The ID is L3 because L2 went to the other provider above.
  EXPECT_EQ(Spendable(kA), before - 148);

  // A reopened ledger finds the open lease too (its lease index is rebuilt
  // from the store), and the ended one still ends its search.
  ledger_.reset();
  // Runs after the old ledger has been released, so the new one has only the directory's contents
  // to work from.
  Open(ExampleSettings());
  auto reopened = ledger_->OpenLease(kA, kP, "peer1", kHash, 1, kT + 6000s);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->lease_id, "L3");
  EXPECT_EQ(Spendable(kA), before - 148);
}

TEST_F(LeaseTest, OpenChargesAndRefusesAsStated) {
  LedgerSettings s = ExampleSettings();
  // The sum is deposit 144, reserve 2 and first period 2.
  s.bootstrapGrant = 148;  // exactly one lease
  Open(s);
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());

  auto missing = ledger_->OpenLease(std::string(64, 'e'), kP, "p", kHash, 1, kT);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(util::Is(missing.error(), ErrAccountNotFound));

  // Absurd block counts cost more than any balance instead of wrapping to a
  // negative price.
  for (int64_t blocks : {INT64_MAX, INT64_MAX / 2, int64_t{1} << 62}) {
    // In wrapping 64-bit arithmetic, 2^62 blocks at 148 each would come to 0 and the other two
    // counts to -148, so a plain balance comparison would let them through.
    auto huge = ledger_->OpenLease(kA, kP, "p", kHash, blocks, kT);
    ASSERT_FALSE(huge.ok()) << blocks;
    EXPECT_TRUE(util::Is(huge.error(), ErrInsufficientBalance));
  }
  auto repairTooBig = ledger_->OpenRepairLease(kA, kP, "p", "h2", 2, kT);  // 288 + 4
  ASSERT_FALSE(repairTooBig.ok());
  EXPECT_TRUE(util::Is(repairTooBig.error(), ErrInsufficientBalance));
  // A refusal must leave no trace: neither a partial charge nor a stored lease.
  EXPECT_EQ(Spendable(kA), 148);
  EXPECT_TRUE(ledger_->ListAllLeases()->empty());

  // blocks 0 is billed as 1; spendable exactly equal to the total is enough.
  auto o = ledger_->OpenLease(kA, kP, "p", kHash, 0, kT);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->lease_id, "L1");  // the refused attempts consumed no ID
  EXPECT_EQ(GetLease("L1").blocks, 1);
  EXPECT_EQ(GetLease("L1").opened_at, kT);
  EXPECT_EQ(Spendable(kA), 0);

  // A repair lease charges no first period.
  ASSERT_TRUE(ledger_->AdjustBalance(kA, 146).ok());
  // A negative block count is billed as one block, like 0 above. The 146 just credited covers
  // deposit 144 and reserve 2 exactly.
  auto rep = ledger_->OpenRepairLease(kA, std::string(64, 'd'), "p", kHash, -5, kT);
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep->deposit, 144);
  EXPECT_EQ(rep->reserve, 2);
  EXPECT_EQ(GetLease(rep->lease_id).first_period_payment, 0);
  EXPECT_EQ(Spendable(kA), 0);
}

TEST_F(LeaseTest, ConfirmSplitsTheReserveAtThePoolCap) {
  struct Case {
    int64_t cap, poolBefore, wantPool, wantSystem;
  };
  // At rate 5 the reserve is 5. The pool takes what fits under the cap and the system account gets
  // the rest; a cap of 0 or below means no limit. A pool already above its cap is left as it is,
  // not cut down.
  const Case cases[] = {
      {100, 99, 100, 4},                       // room 1: 1 to the pool, 4 overflow
      {100, 100, 100, 5}, {100, 150, 150, 5},  // over the cap already: everything overflows
      {0, 7, 12, 0},                           // no cap
      {-1, 7, 12, 0},     {100, 0, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("cap {} pool {}", c.cap, c.poolBefore));
    TempDir dir;
    LedgerSettings s = ExampleSettings();
    s.rate = 5;
    s.rebalanceReservePoolCap = c.cap;
    auto l = MustOpen(dir.path(), s);
    ASSERT_TRUE(l->RegisterAccount(kA).ok());
    ASSERT_TRUE(l->Update([&](WriteTxn& tx) {
                   return creditAccount(tx, kRebalanceReserveAccount, c.poolBefore);
                 }).ok());
    auto o = l->OpenLease(kA, kP, "p", kHash, 1, kT);
    ASSERT_TRUE(o.ok());
    ASSERT_EQ(o->reserve, 5);
    auto lease = l->ConfirmLease(o->lease_id, kT + 1h);
    ASSERT_TRUE(lease.ok());
    EXPECT_EQ(lease->reserve_contribution, 5);  // the field keeps its value
    EXPECT_EQ(lease->last_settled_at, kT + 1h);
    EXPECT_EQ(*l->GetRebalanceReserveBalance(), c.wantPool);
    auto sys = l->GetAccount(kSystemAccount);
    // The system account may not exist when nothing overflowed, which counts as 0.
    EXPECT_EQ(sys ? sys->spendable : 0, c.wantSystem);

    // Confirming is not repeatable. A second success would pay the reserve out again and move the
    // start of billing.
    auto again = l->ConfirmLease(o->lease_id, kT + 2h);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(util::Is(again.error(), ErrLeaseNotPending));
  }
}

TEST_F(LeaseTest, SettlementCarriesUnbilledTimeAndIgnoresAClockMovingBack) {
  Open(ExampleSettings());
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());
  std::string id = OpenAndConfirm(kT);
  // 1799 s are worth just under one token. If these renewals moved the mark, a requester could
  // renew often and never be billed.
  for (Time at : {kT - 5h, kT + 1200s, kT + 1799s}) {  // back in time, then < 1 token
    auto r = ledger_->Renew(id, at);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->gross_owed, 0);
    EXPECT_EQ(GetLease(id).last_settled_at, kT);
  }
  auto r = ledger_->Renew(id, kT + 1800s);  // the accumulated half hour is one token
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->gross_owed, 1);
  EXPECT_EQ(GetLease(id).last_settled_at, kT + 1800s);
}

TEST_F(LeaseTest, ExhaustionMidSettlementMarksOnlyThePaidTime) {
  LedgerSettings s = ExampleSettings();
  // With these values opening charges a first period of 4 and a deposit of 3, with no reserve. One
  // token buys one hour.
  s.rate = 1;
  s.firstPeriodTime = 4;
  s.defaultGraceTime = 3;
  s.rebalanceReserveTime = 0;
  s.initialFeeRate = 0;
  Open(s);
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());
  std::string id = OpenAndConfirm(kT);
  // The balance is 993 here, and the deduction stops at 0 rather than going to -7: the later
  // credit of 500 yields exactly 500.
  ASSERT_TRUE(ledger_->AdjustBalance(kA, -1000).ok());  // nothing left for top-ups

  auto r = ledger_->Renew(id, kT + 10h);  // owed 10, only 4 + 3 left
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->gross_owed, 7);
  EXPECT_EQ(r->provider_amt, 7);
  EXPECT_EQ(r->deposit_remaining, 0);
  EXPECT_EQ(r->status, "exhausted");
  Lease l = GetLease(id);
  EXPECT_EQ(l.first_period_remaining, 0);
  // Seven tokens cover seven hours, so the mark stops there and not at the time of renewal, 10 h.
  EXPECT_EQ(l.last_settled_at, kT + 7h);

  // An exhausted lease is never topped up, even with funds again.
  ASSERT_TRUE(ledger_->AdjustBalance(kA, 500).ok());
  // Renewing an exhausted lease succeeds but bills nothing, and the new funds stay with the
  // requester.
  r = ledger_->Renew(id, kT + 20h);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->gross_owed, 0);
  EXPECT_EQ(GetLease(id).deposit_remaining, 0);
  EXPECT_EQ(Spendable(kA), 500);

  // Closing it refunds nothing and marks it closed.
  auto refund = ledger_->Close(id, kT + 21h);
  ASSERT_TRUE(refund.ok());
  EXPECT_EQ(*refund, 0);
  EXPECT_EQ(GetLease(id).status, "closed");
}

TEST_F(LeaseTest, FeeRoundingAndTheFullFee) {
  struct Case {
    double rate;
    int64_t wantFee, wantProvider;
    size_t wantPendingEntries;
  };
  // Renewal after 5 units at rate 2: gross 10.
  const Case cases[] = {
      {0, 0, 10, 1}, {9.99, 0, 10, 1}, {10, 1, 9, 1}, {12.75, 1, 9, 1}, {100, 10, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    TempDir dir;
    LedgerSettings s = ExampleSettings();
    s.initialFeeRate = c.rate;
    auto l = MustOpen(dir.path(), s);
    ASSERT_TRUE(l->RegisterAccount(kA).ok());
    auto o = l->OpenLease(kA, kP, "p", kHash, 1, kT);
    ASSERT_TRUE(o.ok());
    ASSERT_TRUE(l->ConfirmLease(o->lease_id, kT).ok());
    auto r = l->Renew(o->lease_id, kT + 5h);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->gross_owed, 10);
    EXPECT_EQ(r->fee_amt, c.wantFee);
    EXPECT_EQ(r->provider_amt, c.wantProvider);
    auto p = l->GetAccount(kP);
    EXPECT_EQ(p ? p->pending.size() : 0u, c.wantPendingEntries);
    auto sys = l->GetAccount(kSystemAccount);
    EXPECT_EQ(sys ? sys->spendable : 0, c.wantFee);
  }
}

TEST_F(LeaseTest, SettlementReadsTheCurrentFeeRateAndSurvivesABadStoredOne) {
  Open(ExampleSettings());
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());
  std::string id = OpenAndConfirm(kT);
  // The rate is changed after the lease was opened, so a fee of 5 on 10 shows that settlement
  // reads the stored rate and not one fixed at opening.
  ASSERT_TRUE(ledger_->SetSystemFeeRate(50).ok());
  auto r = ledger_->Renew(id, kT + 5h);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->fee_amt, 5);
  // Text that does not parse bills at rate 0; one above 100 (only possible by
  // editing the store) never pays the fee sink more than was billed.
  for (auto [text, wantFee] : {std::pair{"abc", 0}, std::pair{"250", 10}}) {
    ASSERT_TRUE(
        ledger_->Update([&](WriteTxn& tx) { return tx.Put(Bucket::kSystem, kFeeRateKey, text); })
            .ok());
    // Starting from the current mark makes each pass bill exactly five hours, 10 tokens. At 250%
    // the fee would be 25 and is held to 10, which keeps the provider's share from going negative.
    Lease before = GetLease(id);
    r = ledger_->Renew(id, before.last_settled_at + 5h);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->gross_owed, 10);
    EXPECT_EQ(r->fee_amt, wantFee) << text;
    EXPECT_EQ(r->provider_amt, 10 - wantFee);
  }
  EXPECT_EQ(CountTokens(*ledger_).total, 1000);
}

TEST_F(LeaseTest, RenewTopsUpAtMostTheRequestersBalance) {
  Open(ExampleSettings());
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());
  std::string id = OpenAndConfirm(kT);
  ASSERT_TRUE(ledger_->AdjustBalance(kA, -(852 - 3)).ok());  // 3 left
  auto r = ledger_->Renew(id, kT + 6h);                      // owed 12: first 2, deposit 10
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->gross_owed, 12);
  // The deposit falls from 144 to 134, and the last 3 tokens refill it in part. A short balance
  // does not make the renewal fail.
  EXPECT_EQ(r->deposit_remaining, 134 + 3);
  EXPECT_EQ(Spendable(kA), 0);
  r = ledger_->Renew(id, kT + 7h);  // with nothing to take the deposit drains
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->deposit_remaining, 135);
}

TEST_F(LeaseTest, CancelAndCloseFollowTheStateTable) {
  Open(ExampleSettings());
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());
  auto o = ledger_->OpenLease(kA, kP, "p", kHash, 1, kT);
  ASSERT_TRUE(o.ok());

  // A pending lease can only be confirmed or cancelled; both ways of closing refuse it.
  auto closePending = ledger_->Close(o->lease_id, kT);
  ASSERT_FALSE(closePending.ok());
  EXPECT_TRUE(util::Is(closePending.error(), ErrLeaseIsPending));
  EXPECT_EQ(closePending.error().Message(),
            "lease is still pending \u2014 use ConfirmLease or CancelLease");
  auto failPending = ledger_->CloseFailedLease(o->lease_id, kT);
  ASSERT_FALSE(failPending.ok());
  EXPECT_TRUE(util::Is(failPending.error(), ErrLeaseIsPending));

  auto refund = ledger_->CancelLease(o->lease_id, kT);
  ASSERT_TRUE(refund.ok());
  // Cancelling gives back everything charged, reserve included, since the reserve reaches the pool
  // only on confirmation.
  EXPECT_EQ(*refund, 148);
  EXPECT_EQ(Spendable(kA), 1000);
  refund = ledger_->CancelLease(o->lease_id, kT);
  ASSERT_TRUE(refund.ok());
  EXPECT_EQ(*refund, 0);
  EXPECT_EQ(Spendable(kA), 1000);
  Lease l = GetLease(o->lease_id);
  EXPECT_EQ(l.status, "cancelled");
  EXPECT_EQ(l.deposit_remaining + l.reserve_contribution + l.first_period_remaining, 0);
  // A cancelled lease may still be closed by its requester, for nothing.
  refund = ledger_->Close(o->lease_id, kT);
  ASSERT_TRUE(refund.ok());
  EXPECT_EQ(*refund, 0);
  EXPECT_EQ(GetLease(o->lease_id).status, "closed");

  // The earlier lease has ended, so this opens and charges a new one for the same provider and
  // hash.
  std::string active = OpenAndConfirm(kT);
  auto cancelActive = ledger_->CancelLease(active, kT);
  ASSERT_FALSE(cancelActive.ok());
  EXPECT_TRUE(util::Is(cancelActive.error(), ErrLeaseNotPending));
  // Closing an active lease refunds deposit and first period, not the reserve.
  refund = ledger_->Close(active, kT);
  ASSERT_TRUE(refund.ok());
  EXPECT_EQ(*refund, 146);
  refund = ledger_->Close(active, kT + 1h);
  ASSERT_TRUE(refund.ok());
  EXPECT_EQ(*refund, 0);
  EXPECT_EQ(CountTokens(*ledger_).total, 1000);

  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type. They can use kT without a capture because it has namespace scope.
  for (auto op : {+[](Ledger& l) { return l.ConfirmLease("L42", kT).error(); },
                  +[](Ledger& l) { return l.CancelLease("L42", kT).error(); },
                  +[](Ledger& l) { return l.Close("L42", kT).error(); },
                  +[](Ledger& l) { return l.Renew("L42", kT).error(); },
                  +[](Ledger& l) { return l.CloseFailedLease("L42", kT).error(); },
                  +[](Ledger& l) { return l.GetLease("L42").error(); }}) {
    Error e = op(*ledger_);
    EXPECT_TRUE(util::Is(e, ErrLeaseNotFound)) << e.Message();
  }
}

TEST_F(LeaseTest, VestingTreatsEqualityAsMatured) {
  Open(ExampleSettings());
  ASSERT_TRUE(ledger_
                  ->Update([&](WriteTxn& tx) -> Status {
                    LS_TRY_STATUS(creditPending(tx, kP, "L1", 5, kT));
                    LS_TRY_STATUS(creditPending(tx, kP, "L2", 7, kT + 1ns));
                    LS_TRY_STATUS(creditPending(tx, kP, "L3", 11, kT - 1h));
                    LS_TRY_STATUS(creditPending(tx, kP, "L4", 0, kT));  // ignored
                    return creditPending(tx, kA, "L5", 13, kT + 2h);
                  })
                  .ok());
  auto n = ledger_->VestMaturedEarnings(kT);
  ASSERT_TRUE(n.ok());
  // Two entries vest, 5 and 11, yet the result is 1: it counts accounts, not entries.
  EXPECT_EQ(*n, 1);
  Account p = Acct(kP);
  EXPECT_EQ(p.spendable, 16);
  ASSERT_EQ(p.pending.size(), 1u);
  EXPECT_EQ(p.pending[0].lease_id, "L2");
  EXPECT_EQ(Acct(kA).PendingTotal(), 13);
  n = ledger_->VestMaturedEarnings(kT);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

TEST_F(LeaseTest, PayoutRebalancePaysAtMostThePool) {
  LedgerSettings s = ExampleSettings();
  s.rate = 5;  // want = 5 per block
  Open(s);
  auto paid = ledger_->PayoutRebalance(kP, 1, kT);
  ASSERT_TRUE(paid.ok());
  EXPECT_EQ(*paid, 0);
  EXPECT_FALSE(ledger_->GetAccount(kP).ok());  // nothing written
  EXPECT_FALSE(ledger_->GetAccount(kRebalanceReserveAccount).ok());

  Seed(kRebalanceReserveAccount, 3);
  // A block count of 0 is treated as 1, or nothing would be paid. The wanted 5 is cut to the 3 in
  // the pool.
  paid = ledger_->PayoutRebalance(kP, 0, kT);
  ASSERT_TRUE(paid.ok());
  EXPECT_EQ(*paid, 3);
  EXPECT_EQ(*ledger_->GetRebalanceReserveBalance(), 0);
  EXPECT_EQ(Acct(kP).spendable, 3);  // spendable at once, not pending

  Seed(kRebalanceReserveAccount, 100);
  paid = ledger_->PayoutRebalance(kP, 2, kT);
  ASSERT_TRUE(paid.ok());
  // Two blocks at 5 each; the pool holds more than enough and keeps the rest.
  EXPECT_EQ(*paid, 10);
  EXPECT_EQ(*ledger_->GetRebalanceReserveBalance(), 90);
}

TEST_F(LeaseTest, CloseFailedLeaseCreatesAMissingProviderAccount) {
  LedgerSettings s = ExampleSettings();
  s.failurePenaltyRank = 0;  // becomes 1
  s.initialFeeRate = 100;    // the provider never earns, so never gets an account
  Open(s);
  ASSERT_TRUE(ledger_->RegisterAccount(kA).ok());
  std::string id = OpenAndConfirm(kT);
  // Two hours bill 4 tokens, all of them fee. The 2 drawn from the deposit are topped up, so the
  // later refund is the full 144 with nothing to claw back.
  ASSERT_TRUE(ledger_->Renew(id, kT + 2h).ok());
  ASSERT_FALSE(ledger_->GetAccount(kP).ok());
  auto refund = ledger_->CloseFailedLease(id, GetLease(id).last_settled_at);
  ASSERT_TRUE(refund.ok());
  EXPECT_EQ(*refund, 144);
  Account p = Acct(kP);
  // The penalty has to be recorded even for a provider without an account, so closing creates one.
  EXPECT_EQ(p.rank, -1);
  EXPECT_EQ(p.spendable, 0);
}

}  // namespace
}  // namespace lodestash::center
