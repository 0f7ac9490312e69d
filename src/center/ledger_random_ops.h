// Random ledger operations for the property and crash tests: one call makes
// one operation with random arguments at a randomly advancing time.
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "center/ledger.h"

namespace lodestash::center::testing {

struct RandomOps {
  explicit RandomOps(uint64_t seed, bool withAdjustments = true)
      : rng(seed), adjustments(withAdjustments) {
    for (char c : {'a', 'b', 'c', 'd'}) keys.emplace_back(64, c);
  }

  // Random settings small enough that leases exhaust, pools fill and fees
  // truncate within a few dozen steps.
  LedgerSettings Settings() {
    LedgerSettings s;
    s.defaultGraceTime = pick(0, 5);
    s.bootstrapGrant = pick(0, 200);
    const double rates[] = {0, 2.5, 10, 33.3, 100};
    s.initialFeeRate = rates[pick(0, 4)];
    s.unitDuration = pick(0, 1) ? std::chrono::minutes(10) : std::chrono::minutes(60);
    s.rebalanceReserveTime = pick(-1, 2);
    s.rebalanceReservePoolCap = pick(-1, 10);
    s.firstPeriodTime = pick(0, 2);
    s.rate = pick(0, 3);
    s.holdingTime = pick(-1, 3);
    s.failurePenaltyRank = pick(0, 2);
    return s;
  }

  // One random operation. Returns the tokens that entered (+) or left (-) the
  // ledger from outside: grants and applied admin adjustments. Ledger errors
  // the operation may legitimately return are ignored; anything else fails.
  int64_t Step(Ledger& l) {
    // Time mostly moves forward by up to two units, sometimes back a little.
    int64_t jump = pick(-5, 120);
    now += std::chrono::minutes(jump);
    const std::string& key = keys[pick(0, keys.size() - 1)];
    std::string lease = "L" + std::to_string(pick(1, leases + 1));  // mostly existing IDs
    switch (pick(0, 13)) {
      case 0: {
        auto r = l.RegisterAccount(key);
        expectOk(r, "register");
        return r && r->created ? r->spendable : 0;
      }
      case 1: {
        if (!adjustments) return 0;
        auto before = l.GetAccount(key);
        auto r = l.AdjustBalance(key, pick(-40, 80));
        if (!before) return 0;
        expectOk(r, "adjust");
        return r ? r->spendable - before->spendable : 0;
      }
      case 2:
      case 3: {
        const std::string& prov = keys[pick(0, keys.size() - 1)];
        std::string hash = "h" + std::to_string(pick(1, 3));
        auto r = pick(0, 3) ? l.OpenLease(key, prov, "peer", hash, pick(-1, 3), now)
                            : l.OpenRepairLease(key, prov, "peer", hash, pick(-1, 3), now);
        allow(r, {&ErrAccountNotFound, &ErrInsufficientBalance}, "open");
        if (r) leases = std::max(leases, std::stoi(r->lease_id.substr(1)));
        return 0;
      }
      case 4:
      case 5:
        allow(l.ConfirmLease(lease, now), {&ErrLeaseNotFound, &ErrLeaseNotPending}, "confirm");
        return 0;
      case 6:
        allow(l.CancelLease(lease, now), {&ErrLeaseNotFound, &ErrLeaseNotPending}, "cancel");
        return 0;
      case 7:
        allow(l.Close(lease, now), {&ErrLeaseNotFound, &ErrLeaseIsPending}, "close");
        return 0;
      case 8:
      case 9:
        allow(l.Renew(lease, now), {&ErrLeaseNotFound}, "renew");
        return 0;
      case 10: {
        auto got = l.GetLease(lease);
        Time at = got && pick(0, 1) ? got->last_settled_at : now;
        allow(l.CloseFailedLease(lease, at), {&ErrLeaseNotFound, &ErrLeaseIsPending}, "fail");
        return 0;
      }
      case 11:
        expectOk(l.VestMaturedEarnings(now), "vest");
        return 0;
      case 12:
        expectOk(l.PayoutRebalance(key, pick(-1, 3), now), "payout");
        return 0;
      default: {
        const double rates[] = {0, 2.5, 10, 33.3, 100};
        expectOk(l.SetSystemFeeRate(rates[pick(0, 4)]), "fee");
        return 0;
      }
    }
  }

  std::mt19937_64 rng;
  bool adjustments;
  std::vector<std::string> keys;
  Time now = Time(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1).time_since_epoch());
  std::string failure;  // first unexpected error
  int leases = 0;       // highest lease number minted so far

 private:
  int64_t pick(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  }
  template <class R>
  void expectOk(const R& r, const char* what) {
    if (!r && failure.empty()) failure = std::string(what) + ": " + r.error().Message();
  }
  template <class R>
  void allow(const R& r, std::initializer_list<const Error*> ok, const char* what) {
    if (r) return;
    for (const Error* e : ok) {
      if (util::Is(r.error(), *e)) return;
    }
    if (failure.empty()) failure = std::string(what) + ": " + r.error().Message();
  }
};

}  // namespace lodestash::center::testing
