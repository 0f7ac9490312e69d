// Lease economics: opening with escrow, confirmation, settlement per billing
// unit, renewal with top-up, cancellation, closing, failure with claw-back,
// vesting of held-back earnings and payouts from the rebalance reserve pool.

#include <cmath>
#include <limits>

#include "center/ledger.h"

namespace lodestash::center {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// blocks × units × rate in int64, saturating at INT64_MAX: a request for an
// absurd number of blocks costs more than any balance instead of wrapping
// around to a negative price. Inputs are never negative here.
int64_t mulSat(int64_t a, int64_t b, int64_t c) {
  // The second product is tried only when the first one fitted: 2^40 × 2^30 is already too large
  // and gives INT64_MAX.
  int64_t ab, abc;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return kInt64Max;
  return abc;
}

int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return kInt64Max;
  return r;
}

// Truncation toward zero of a non-negative double, saturating instead of the
// undefined conversion of values beyond int64.
int64_t truncSat(double v) {
  if (!(v > 0)) return 0;  // also NaN
  // The literal is 2^63. INT64_MAX itself has no exact double, so the test is made against the
  // first value that no longer fits.
  if (v >= 9223372036854775808.0) return kInt64Max;
  return static_cast<int64_t>(v);
}

// t + ns, saturating at the end of the representable range.
Time addSat(Time t, int64_t ns) {
  int64_t r;
  if (__builtin_add_overflow(t.time_since_epoch().count(), ns, &r)) return Time::max();
  return Time(Time::duration(r));
}

// Zero or negative counts are priced as one block, so prices cannot turn negative and settle does
// not divide by a block count of zero.
int64_t normBlocks(int64_t blocks) { return blocks <= 0 ? 1 : blocks; }

// The settlement's fee rate: the stored text, 0 when absent or unreadable.
// Kept within 0..100 so the fee never exceeds what was billed.
Result<double> feeRateIn(const ReadTxn& tx) {
  LS_TRY(std::optional<std::string> raw, tx.Get(Bucket::kSystem, kFeeRateKey));
  if (!raw) return 0.0;
  Result<double> r = ParseFeeRate(*raw);
  if (!r) return 0.0;
  return std::fmin(std::fmax(*r, 0.0), 100.0);
}

Result<Lease> mustReadLease(const ReadTxn& tx, std::string_view leaseID) {
  LS_TRY(std::optional<Lease> l, ReadLease(tx, leaseID));
  if (!l) return ErrLeaseNotFound;
  return std::move(*l);
}

}  // namespace

// The escrow for graceUnits billing units: 2 blocks, 3 units and rate 5 make 30. openLease passes
// the current default grace time, Renew the one stored in the lease.
int64_t Ledger::fullDeposit(int64_t blocks, int64_t graceUnits) const {
  return mulSat(normBlocks(blocks), graceUnits, s_.rate);
}
int64_t Ledger::reserveContribution(int64_t blocks, int64_t reserveUnits) const {
  return mulSat(normBlocks(blocks), reserveUnits, s_.rate);
}
int64_t Ledger::firstPeriodPayment(int64_t blocks, int64_t firstPeriodUnits) const {
  return mulSat(normBlocks(blocks), firstPeriodUnits, s_.rate);
}

Result<OpenLeaseResult> Ledger::OpenLease(std::string_view requesterPub,
                                          std::string_view providerPub,
                                          std::string_view providerPeerID, std::string_view hash,
                                          int64_t blocks, Time now) {
  return openLease(requesterPub, providerPub, providerPeerID, hash, blocks, true, now);
}

Result<OpenLeaseResult> Ledger::OpenRepairLease(std::string_view requesterPub,
                                                std::string_view providerPub,
                                                std::string_view providerPeerID,
                                                std::string_view hash, int64_t blocks, Time now) {
  return openLease(requesterPub, providerPub, providerPeerID, hash, blocks, false, now);
}

// Prices the lease, then in one update either returns a matching open lease or takes the total
// from the requester and writes a pending one. With a deposit of 30, a reserve of 10 and a first
// period of 5 the balance drops by 45, while provider and pool get nothing until settlement and
// confirmation.
Result<OpenLeaseResult> Ledger::openLease(std::string_view requesterPub,
                                          std::string_view providerPub,
                                          std::string_view providerPeerID, std::string_view hash,
                                          int64_t blocks, bool chargeFirstPeriod, Time now) {
  blocks = normBlocks(blocks);
  const int64_t deposit = fullDeposit(blocks, s_.defaultGraceTime);
  const int64_t reserve = reserveContribution(blocks, s_.rebalanceReserveTime);
  const int64_t first = chargeFirstPeriod ? firstPeriodPayment(blocks, s_.firstPeriodTime) : 0;
  const int64_t total = addSat(addSat(deposit, reserve), first);

  OpenLeaseResult out;
  Status st = Update([&](WriteTxn& tx) -> Status {
    // An open lease of the same triple is returned as is: a repeated request
    // (a retry within the signature window) must not charge twice. The
    // index names every lease that may have this hash (in byte order of the
    // IDs); each is read and checked, and unreadable records are skipped.
    std::optional<Lease> existing;
    for (const std::string& id : leaseIndex_.Candidates(hash)) {
      LS_TRY(std::optional<std::string> raw, tx.Get(Bucket::kLeases, id));
      if (!raw) continue;
      Result<Lease> l = DecodeLease(*raw);
      if (!l) continue;
      if (l->requester_pubkey == requesterPub && l->provider_pubkey == providerPub &&
          l->hash == hash && (l->status == kLeasePending || l->status == kLeaseActive)) {
        existing = std::move(*l);
        break;
      }
    }
    if (existing) {
      out = OpenLeaseResult{existing->id, existing->deposit_remaining,
                            existing->reserve_contribution, existing->first_period_payment};
      return util::Ok();
    }

    LS_TRY(std::optional<Account> acct, ReadAccount(tx, requesterPub));
    if (!acct) return ErrAccountNotFound;
    if (acct->spendable < total) return ErrInsufficientBalance;
    acct->spendable -= total;
    LS_TRY_STATUS(WriteAccount(tx, requesterPub, *acct));

    LS_TRY(uint64_t n, tx.NextSequence(Bucket::kLeases));
    Lease l;
    l.id = "L" + std::to_string(n);
    l.requester_pubkey = requesterPub;
    l.provider_pubkey = providerPub;
    l.provider_peer_id = providerPeerID;
    l.hash = hash;
    l.blocks = blocks;
    l.deposit_remaining = deposit;
    l.reserve_contribution = reserve;
    l.first_period_payment = first;
    // first_period_payment stays as the record of what was paid; this copy is what settle uses up.
    l.first_period_remaining = first;
    l.last_settled_at = kZeroTime;
    // Stored with the lease so that later renewals top up to the grace time it was opened with,
    // even if the default changes.
    l.grace_time = s_.defaultGraceTime;
    l.status = kLeasePending;
    l.opened_at = now;
    LS_TRY_STATUS(WriteLease(tx, l));
    // Without this entry the search above would not find the lease, and a retry would open and
    // charge a second one.
    leaseIndex_.Add(l.hash, l.id);
    out = OpenLeaseResult{l.id, deposit, reserve, first};
    return util::Ok();
  });
  if (!st) return st.error();
  return out;
}

// Starts billing and releases the reserve contribution: up to the pool's cap it goes to the
// rebalance reserve, the rest to the system account. Deposit and first period stay in the lease.
Result<Lease> Ledger::ConfirmLease(std::string_view leaseID, Time now) {
  Lease out;
  Status st = Update([&](WriteTxn& tx) -> Status {
    LS_TRY(Lease l, mustReadLease(tx, leaseID));
    if (l.status != kLeasePending) return ErrLeaseNotPending;
    l.status = kLeaseActive;
    l.last_settled_at = now;  // time between opening and confirmation is never billed

    if (l.reserve_contribution > 0) {
      int64_t toPool = l.reserve_contribution;
      LS_TRY(std::optional<Account> pool, ReadAccount(tx, kRebalanceReserveAccount));
      int64_t poolBal = pool ? pool->spendable : 0;
      if (s_.rebalanceReservePoolCap > 0) {
        // room may be negative when the pool is over its cap; then the whole
        // contribution overflows.
        int64_t room = s_.rebalanceReservePoolCap - poolBal;
        if (room < toPool) {
          // With a cap of 1000, a pool of 950 and a contribution of 80, room is 50: 30 go to the
          // system account and 50 to the pool.
          int64_t overflow = room <= 0 ? toPool : toPool - room;
          if (overflow > toPool) overflow = toPool;
          LS_TRY_STATUS(creditAccount(tx, kSystemAccount, overflow));
          toPool -= overflow;
        }
      }
      if (toPool > 0) LS_TRY_STATUS(creditAccount(tx, kRebalanceReserveAccount, toPool));
    }
    LS_TRY_STATUS(WriteLease(tx, l));
    out = std::move(l);
    return util::Ok();
  });
  if (!st) return st.error();
  return out;
}

// Bills the lease for the time since last_settled_at, takes the amount from the first period and
// then the deposit, and credits provider and system. It changes the caller's lease and writes it,
// so a caller that changes it further must write it again. A lease that is not active comes back
// with zero amounts and is not written.
Result<SettleResult> Ledger::settle(WriteTxn& tx, Lease& lease, Time now) const {
  SettleResult r{lease.id, 0, 0, 0, lease.deposit_remaining, lease.status};
  if (lease.status != kLeaseActive) return r;

  const int64_t unitNs = s_.unitDuration.count();
  // elapsed in int64 nanoseconds; a clock that moved back counts as zero, and
  // a pathological distance saturates rather than wrapping.
  int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t lastNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(lease.last_settled_at.time_since_epoch())
          .count();
  int64_t elapsed;
  if (__builtin_sub_overflow(nowNs, lastNs, &elapsed)) elapsed = nowNs > lastNs ? kInt64Max : 0;
  double units = static_cast<double>(elapsed) / static_cast<double>(unitNs);
  if (units < 0) units = 0;

  // Order matters for truncation: units × rate, then × blocks.
  const int64_t owed =
      truncSat(units * static_cast<double>(s_.rate) * static_cast<double>(lease.blocks));
  const int64_t available = addSat(lease.first_period_remaining, lease.deposit_remaining);
  int64_t gross = owed < available ? owed : available;
  if (gross < 0) gross = 0;

  LS_TRY(double feeRate, feeRateIn(tx));
  // The fee is rounded down and the provider gets the remainder, so the two add up to gross: 3% of
  // 250 is 7.5, giving 7 and 243.
  const int64_t fee = truncSat(feeRate * static_cast<double>(gross) / 100.0);
  const int64_t providerAmt = gross - fee;

  if (gross > 0) {
    int64_t holdNs;
    if (__builtin_mul_overflow(s_.holdingTime, unitNs, &holdNs)) holdNs = kInt64Max;
    const Time matures = addSat(now, holdNs);
    // The provider's share is held until matures, which is what lets CloseFailedLease take it
    // back; the fee is credited at once.
    LS_TRY_STATUS(creditPending(tx, lease.provider_pubkey, lease.id, providerAmt, matures));
    LS_TRY_STATUS(creditAccount(tx, kSystemAccount, fee));
  }

  // The prepaid first period is used up before the deposit: with 5 and 20 left, a gross of 8
  // leaves 0 and 17.
  const int64_t fromFirst =
      lease.first_period_remaining < gross ? lease.first_period_remaining : gross;
  lease.first_period_remaining -= fromFirst;
  lease.deposit_remaining -= gross - fromFirst;

  if (gross > 0) {
    // Only the time actually paid for is marked settled; the remainder worth
    // less than a token carries over to the next settlement.
    double adv = static_cast<double>(gross) /
                 (static_cast<double>(s_.rate) * static_cast<double>(lease.blocks)) *
                 static_cast<double>(unitNs);
    // At rate 2 and 3 blocks a unit costs 6: 1.75 units owe 10.5, cut to 10, and 10 tokens pay for
    // 1.67 units, so 0.08 units stay unsettled. Setting the time to now would lose such a
    // remainder at every settlement.
    lease.last_settled_at +=
        std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(truncSat(adv)));
  }
  // An exhausted lease is not billed again, and Renew does not top it up, so a later deposit of
  // tokens in the account does not revive it.
  if (lease.first_period_remaining <= 0 && lease.deposit_remaining <= 0) {
    lease.first_period_remaining = 0;
    lease.deposit_remaining = 0;
    lease.status = kLeaseExhausted;
  }
  LS_TRY_STATUS(WriteLease(tx, lease));
  return SettleResult{lease.id, gross, fee, providerAmt, lease.deposit_remaining, lease.status};
}

// Settles first and then refills the deposit from the requester's balance, as far as that goes:
// with a full deposit of 30, 12 left and a balance of 10, the deposit ends at 22. An empty balance
// is not an error; the lease runs on with what it has.
Result<SettleResult> Ledger::Renew(std::string_view leaseID, Time now) {
  SettleResult out;
  Status st = Update([&](WriteTxn& tx) -> Status {
    LS_TRY(Lease l, mustReadLease(tx, leaseID));
    LS_TRY(out, settle(tx, l, now));
    if (l.status != kLeaseActive) return util::Ok();
    int64_t topUp = fullDeposit(l.blocks, l.grace_time) - l.deposit_remaining;
    if (topUp <= 0) return util::Ok();
    // Read after settle, which may have written this same account when requester and provider
    // share a key.
    LS_TRY(std::optional<Account> req, ReadAccount(tx, l.requester_pubkey));
    Account a = req.value_or(Account{});
    int64_t amount = a.spendable < topUp ? a.spendable : topUp;
    if (amount <= 0) return util::Ok();
    a.spendable -= amount;
    l.deposit_remaining += amount;
    LS_TRY_STATUS(WriteAccount(tx, l.requester_pubkey, a));
    LS_TRY_STATUS(WriteLease(tx, l));
    out.deposit_remaining = l.deposit_remaining;
    return util::Ok();
  });
  if (!st) return st.error();
  return out;
}

// Gives back all three amounts, since neither confirmation nor settlement has touched them yet.
// Cancelling twice returns 0 rather than an error, so a retry neither fails nor refunds again.
Result<int64_t> Ledger::CancelLease(std::string_view leaseID, Time) {
  int64_t refund = 0;
  Status st = Update([&](WriteTxn& tx) -> Status {
    LS_TRY(Lease l, mustReadLease(tx, leaseID));
    if (l.status == kLeaseCancelled) return util::Ok();
    if (l.status != kLeasePending) return ErrLeaseNotPending;
    refund = addSat(addSat(l.deposit_remaining, l.reserve_contribution), l.first_period_remaining);
    if (refund > 0) LS_TRY_STATUS(creditAccount(tx, l.requester_pubkey, refund));
    l.deposit_remaining = 0;
    l.reserve_contribution = 0;
    l.first_period_remaining = 0;
    l.status = kLeaseCancelled;
    return WriteLease(tx, l);
  });
  if (!st) return st.error();
  return refund;
}

// Shared end of Close and CloseFailedLease: bills up to now, empties the lease and returns what
// was left. Crediting that rest and writing the closed state are the caller's part. The reserve
// contribution is not in the rest, as confirmation already passed it on.
Result<int64_t> Ledger::closeOut(WriteTxn& tx, Lease& l, Time now) const {
  if (l.status == kLeasePending) return ErrLeaseIsPending;
  LS_TRY(SettleResult settled, settle(tx, l, now));
  (void)settled;
  int64_t rest = addSat(l.deposit_remaining, l.first_period_remaining);
  l.deposit_remaining = 0;
  l.first_period_remaining = 0;
  l.status = kLeaseClosed;
  return rest;
}

Result<int64_t> Ledger::Close(std::string_view leaseID, Time now) {
  int64_t refund = 0;
  Status st = Update([&](WriteTxn& tx) -> Status {
    LS_TRY(Lease l, mustReadLease(tx, leaseID));
    if (l.status == kLeaseClosed) return util::Ok();
    LS_TRY(refund, closeOut(tx, l, now));
    if (refund > 0) LS_TRY_STATUS(creditAccount(tx, l.requester_pubkey, refund));
    return WriteLease(tx, l);
  });
  if (!st) return st.error();
  return refund;
}

// Works like Close, but the requester also gets the provider's still-held earnings from this
// lease, including the share settle has just credited. Earnings already vested and the fees stay
// where they are.
Result<int64_t> Ledger::CloseFailedLease(std::string_view leaseID, Time now) {
  int64_t refund = 0;
  Status st = Update([&](WriteTxn& tx) -> Status {
    LS_TRY(Lease l, mustReadLease(tx, leaseID));
    if (l.status == kLeaseClosed) return util::Ok();
    LS_TRY(refund, closeOut(tx, l, now));

    // Claw back the provider's held earnings from this lease and penalise it.
    LS_TRY(std::optional<Account> prov, ReadAccount(tx, l.provider_pubkey));
    // Read only after closeOut, whose settlement may have added a pending entry; an earlier copy
    // would overwrite it.
    Account p = prov.value_or(Account{});
    std::vector<PendingEarning> kept;
    for (PendingEarning& e : p.pending) {
      if (e.lease_id == l.id) {
        refund = addSat(refund, e.amount);
      } else {
        kept.push_back(std::move(e));
      }
    }
    p.pending = std::move(kept);
    // Stops at INT64_MIN instead of wrapping round to a very high rank.
    if (__builtin_sub_overflow(p.rank, s_.failurePenaltyRank, &p.rank)) {
      p.rank = std::numeric_limits<int64_t>::min();
    }
    LS_TRY_STATUS(WriteAccount(tx, l.provider_pubkey, p));

    // Must follow the write of p: if both keys are the same, that write would undo a credit made
    // before it.
    if (refund > 0) LS_TRY_STATUS(creditAccount(tx, l.requester_pubkey, refund));
    return WriteLease(tx, l);
  });
  if (!st) return st.error();
  return refund;
}

// Moves earnings whose holding time is over into the spendable balance and returns the number of
// accounts changed, not of earnings.
Result<int> Ledger::VestMaturedEarnings(Time now) {
  int changed = 0;
  Status st = Update([&](WriteTxn& tx) -> Status {
    std::vector<std::pair<std::string, Account>> updates;
    LS_TRY_STATUS(
        tx.ForEach(Bucket::kAccounts, [&](std::string_view k, std::string_view v) -> Result<bool> {
          Result<Account> a = DecodeAccount(v);
          if (!a || a->pending.empty()) return true;
          std::vector<PendingEarning> kept;
          int64_t vested = 0;
          for (PendingEarning& e : a->pending) {
            // An earning that matures exactly now vests.
            if (e.matures_at > now) {
              kept.push_back(std::move(e));
            } else {
              vested = addSat(vested, e.amount);
            }
          }
          if (vested == 0) return true;
          a->pending = std::move(kept);
          int64_t next;
          // An overflow stops the whole pass, and since the writes wait until after the walk, no
          // account has been changed by then.
          if (__builtin_add_overflow(a->spendable, vested, &next)) {
            return Error::New("balance out of range");
          }
          a->spendable = next;
          updates.emplace_back(std::string(k), std::move(*a));
          return true;
        }));
    // Written after the walk: the bucket is not modified while iterated.
    for (const auto& [k, a] : updates) LS_TRY_STATUS(WriteAccount(tx, k, a));
    changed = static_cast<int>(updates.size());
    return util::Ok();
  });
  if (!st) return st.error();
  return changed;
}

// Pays for blocks at the price openLease charges as reserve contribution, but no more than the
// pool holds: a claim of 50 on a pool of 20 pays 20, and an empty pool pays 0 without an error.
Result<int64_t> Ledger::PayoutRebalance(std::string_view payeePub, int64_t blocks, Time) {
  const int64_t want = reserveContribution(blocks, s_.rebalanceReserveTime);
  int64_t paid = 0;
  Status st = Update([&](WriteTxn& tx) -> Status {
    LS_TRY(std::optional<Account> pool, ReadAccount(tx, kRebalanceReserveAccount));
    Account p = pool.value_or(Account{});
    int64_t amount = want < p.spendable ? want : p.spendable;
    if (amount <= 0) return util::Ok();
    p.spendable -= amount;
    LS_TRY_STATUS(WriteAccount(tx, kRebalanceReserveAccount, p));
    LS_TRY_STATUS(creditAccount(tx, payeePub, amount));
    paid = amount;
    return util::Ok();
  });
  if (!st) return st.error();
  return paid;
}

}  // namespace lodestash::center
