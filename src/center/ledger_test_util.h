// Test helpers for the ledger: the example settings, opening a ledger, and
// the token conservation check.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "center/ledger.h"

namespace lodestash::center::testing {

// The settings of the worked example: grace 72 units of 1 h, rate 2, first
// period 1, reserve 1, pool cap 100000, holding 0 (= grace), fee 10 %.
inline LedgerSettings ExampleSettings() {
  LedgerSettings s;
  s.defaultGraceTime = 72;
  s.bootstrapGrant = 1000;
  s.initialFeeRate = 10;
  s.unitDuration = std::chrono::hours(1);
  s.rebalanceReserveTime = 1;
  s.rebalanceReservePoolCap = 100000;
  s.firstPeriodTime = 1;
  s.rate = 2;
  s.holdingTime = 0;
  s.failurePenaltyRank = 1;
  return s;
}

inline std::unique_ptr<Ledger> MustOpen(const std::string& dir, const LedgerSettings& s) {
  auto l = OpenLedger(dir, s);
  if (!l) ADD_FAILURE() << "OpenLedger: " << l.error().Message();
  return l ? std::move(*l) : nullptr;
}

// Every token the ledger holds, read in one snapshot: spendable and pending
// earnings of every account, plus each lease's escrow (deposit and unpaid
// first period, and the reserve while the lease is still pending: after
// confirmation it lives in the pool or the fee sink). Fails the test when any
// balance or escrow is negative.
struct TokenCount {
  int64_t total = 0;
  bool negative = false;
  std::string detail;
};

inline TokenCount CountTokens(const Ledger& l) {
  TokenCount c;
  Status st = l.View([&](ReadTxn& tx) -> Status {
    LS_TRY_STATUS(tx.ForEach(Bucket::kAccounts, [&](std::string_view k, std::string_view v) -> Result<bool> {
      LS_TRY(Account a, DecodeAccount(v));
      c.total += a.spendable;
      if (a.spendable < 0) c.negative = true, c.detail += fmt::format(" {} spendable {}", k, a.spendable);
      for (const PendingEarning& e : a.pending) {
        c.total += e.amount;
        if (e.amount <= 0) c.negative = true, c.detail += fmt::format(" {} pending {}", k, e.amount);
      }
      return true;
    }));
    return tx.ForEach(Bucket::kLeases, [&](std::string_view k, std::string_view v) -> Result<bool> {
      LS_TRY(Lease le, DecodeLease(v));
      c.total += le.deposit_remaining + le.first_period_remaining;
      if (le.status == kLeasePending) c.total += le.reserve_contribution;
      if (le.deposit_remaining < 0 || le.first_period_remaining < 0 || le.reserve_contribution < 0) {
        c.negative = true;
        c.detail += fmt::format(" {} escrow {}/{}/{}", k, le.deposit_remaining,
                                le.first_period_remaining, le.reserve_contribution);
      }
      return true;
    });
  });
  if (!st) ADD_FAILURE() << "count tokens: " << st.error().Message();
  return c;
}

}  // namespace lodestash::center::testing
