/*
 * Opens the ledger store and carries out the account, settings and lease-read operations on it.
 * OpenLedger checks and adjusts the settings, seeds the fee rate and fills the lease index before
 * it hands the ledger out. The methods after it run a lambda inside Update or View, pass the
 * result out through a captured local, and return that local only once the transaction's status is
 * good. The record helpers take the caller's transaction instead of starting one, so several reads
 * and writes can succeed or fail together.
 */
#include "center/ledger.h"

#include <cmath>

namespace lodestash::center {

namespace {

// Adds with a check: a balance that would leave the int64 range is an error,
// never a silent wrap that would mint or destroy tokens.
Result<int64_t> checkedAdd(int64_t a, int64_t b) {
  // The builtin returns true when the exact sum does not fit, so INT64_MAX + 1 is refused while
  // INT64_MAX + (-1) passes. Plain signed addition would be undefined behaviour in the first case.
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return Error::New("balance out of range");
  return r;
}

Status checkFeeRate(double rate) {
  // The negated form matters for NaN: each comparison with NaN is false, so the whole test refuses
  // it, while rate < 0 || rate > 100 would let it through. Both 0 and 100 are accepted.
  if (!(rate >= 0 && rate <= 100)) return Error::New("fee rate must be 0-100");
  return util::Ok();
}

}  // namespace

bool IsInternalAccountKey(std::string_view pub) {
  return pub == kSystemAccount || pub == kRebalanceReserveAccount;
}

// ---- record helpers ----

Result<std::optional<Account>> ReadAccount(const ReadTxn& tx, std::string_view pub) {
  LS_TRY(std::optional<std::string> raw, tx.Get(Bucket::kAccounts, pub));
  // Absence is a success holding an empty optional, so callers can tell a missing account from a
  // store or decoding error and choose between creating it and reporting it.
  if (!raw) return std::optional<Account>();
  LS_TRY(Account a, DecodeAccount(*raw));
  return std::optional<Account>(std::move(a));
}

Status WriteAccount(WriteTxn& tx, std::string_view pub, const Account& a) {
  return tx.Put(Bucket::kAccounts, pub, EncodeAccount(a));
}

Result<std::optional<Lease>> ReadLease(const ReadTxn& tx, std::string_view leaseID) {
  LS_TRY(std::optional<std::string> raw, tx.Get(Bucket::kLeases, leaseID));
  if (!raw) return std::optional<Lease>();
  LS_TRY(Lease l, DecodeLease(*raw));
  return std::optional<Lease>(std::move(l));
}

Status WriteLease(WriteTxn& tx, const Lease& l) {
  return tx.Put(Bucket::kLeases, l.id, EncodeLease(l));
}

Status creditAccount(WriteTxn& tx, std::string_view pub, int64_t amount) {
  // Returning before the read means a zero credit neither creates an account nor fails on a
  // damaged record.
  if (amount == 0) return util::Ok();
  LS_TRY(std::optional<Account> acct, ReadAccount(tx, pub));
  Account a = acct.value_or(Account{});
  // An overflow returns here, before WriteAccount, so the stored balance is untouched.
  LS_TRY(a.spendable, checkedAdd(a.spendable, amount));
  return WriteAccount(tx, pub, a);
}

Status creditPending(WriteTxn& tx, std::string_view pub, std::string_view leaseID, int64_t amount,
                     Time maturesAt) {
  if (amount <= 0) return util::Ok();
  LS_TRY(std::optional<Account> acct, ReadAccount(tx, pub));
  Account a = acct.value_or(Account{});
  // Entries are appended and not merged: credits of 5 and 7 for one lease stay two entries, each
  // with its own maturity time. Spendable does not change here.
  a.pending.push_back(PendingEarning{std::string(leaseID), amount, maturesAt});
  return WriteAccount(tx, pub, a);
}

// ---- opening ----

Result<std::unique_ptr<Ledger>> OpenLedger(const std::string& dataDir, LedgerSettings s,
                                           StoreOptions storeOptions) {
  // Refuse an unusable seed before touching the store: a settlement expects a
  // percentage, and a rate above 100 would pay the fee sink more than was
  // billed.
  if (Status st = checkFeeRate(s.initialFeeRate); !st) {
    return util::Errorf("open ledger: system fee rate {} is outside 0-100",
                        FormatFeeRate(s.initialFeeRate));
  }
  // The size is read into a local first because the next call moves storeOptions, and the order in
  // which call arguments are initialised is unspecified.
  uint64_t mapSize = storeOptions.mapSize ? storeOptions.mapSize : kDefaultMapSize;
  Result<std::unique_ptr<Store>> store = Store::Open(dataDir, mapSize, std::move(storeOptions));
  if (!store) return util::Wrapf(store.error(), "open ledger db");

  if (s.defaultGraceTime < 0) s.defaultGraceTime = 0;  // a negative escrow target would mint tokens
  if (s.unitDuration <= std::chrono::nanoseconds::zero()) s.unitDuration = std::chrono::hours(1);
  if (s.rebalanceReserveTime < 0) s.rebalanceReserveTime = 0;
  if (s.firstPeriodTime < 0) s.firstPeriodTime = 0;
  if (s.rate <= 0) s.rate = 1;
  // This must follow the clamp of defaultGraceTime. With a grace time of -5 and a holding time of
  // 0, the result is 0; in the other order it would be -5.
  if (s.holdingTime <= 0) s.holdingTime = s.defaultGraceTime;
  if (s.failurePenaltyRank <= 0) s.failurePenaltyRank = 1;
  // From here on zero selects a default, so it cannot be used to switch grants or tickets off; the
  // smallest bound that can be set is 1.
  if (s.grantsPerAddressPerDay <= 0) s.grantsPerAddressPerDay = kDefaultGrantsPerAddressPerDay;
  if (s.grantsPerDay <= 0) s.grantsPerDay = kDefaultGrantsPerDay;
  if (s.openTicketsPerAccount <= 0) s.openTicketsPerAccount = kDefaultOpenTicketsPerAccount;
  if (s.ticketBytesPerAccount <= 0) s.ticketBytesPerAccount = kDefaultTicketBytesPerAccount;
  if (s.ticketBytesInAll <= 0) s.ticketBytesInAll = kDefaultTicketBytesInAll;

  // The constructor is private and OpenLedger is a friend, so plain new works where
  // std::make_unique would not. The settings are copied here, so every adjustment has to come
  // before this line.
  std::unique_ptr<Ledger> l(new Ledger(std::move(*store), s));
  // The buckets were created by Store::Open; seed the fee rate once.
  Status st = l->store_->Update([&](WriteTxn& tx) -> Status {
    LS_TRY(std::optional<std::string> cur, tx.Get(Bucket::kSystem, kFeeRateKey));
    // A stored rate wins over the configured one: if 7 is stored and initialFeeRate is 5,
    // reopening keeps 7.
    if (cur) return util::Ok();
    return tx.Put(Bucket::kSystem, kFeeRateKey, FormatFeeRate(s.initialFeeRate));
  });
  if (!st) {
    l->CloseDB();
    return st.error();
  }
  // The ledger has not been returned yet, so no caller can open a lease between this walk and the
  // index being complete.
  st = l->store_->View([&](ReadTxn& tx) { return l->leaseIndex_.Build(tx); });
  if (!st) {
    l->CloseDB();
    return util::Wrapf(st.error(), "index leases");
  }
  return l;
}

Ledger::~Ledger() { CloseDB(); }

void Ledger::CloseDB() {
  // The pointer is kept after closing, so an explicit CloseDB followed by the destructor reaches
  // Store::Close twice.
  if (store_) store_->Close();
}

Status Ledger::Update(const std::function<Status(WriteTxn&)>& fn) { return store_->Update(fn); }
Status Ledger::View(const std::function<Status(ReadTxn&)>& fn) const { return store_->View(fn); }

// ---- accounts ----

Result<RegisterResult> Ledger::RegisterAccount(std::string_view pub,
                                               const std::optional<GrantOrigin>& origin) {
  RegisterResult r;
  Status st = Update([&](WriteTxn& tx) -> Status {
    LS_TRY(std::optional<std::string> raw, tx.Get(Bucket::kAccounts, pub));
    // An existing account returns before takeGrant, so registering again does not use up any of
    // the day's grants.
    if (raw) {
      LS_TRY(Account a, DecodeAccount(*raw));
      r = RegisterResult{false, a.spendable};
      return util::Ok();
    }
    Account a;
    a.spendable = s_.bootstrapGrant;
    // With no origin, or a bootstrap grant of 0, the day's counters are not touched. Otherwise
    // takeGrant's answer replaces the full grant and may be 0.
    if (origin && a.spendable > 0) {
      LS_TRY(a.spendable, takeGrant(tx, *origin));
    }
    LS_TRY_STATUS(WriteAccount(tx, pub, a));
    r = RegisterResult{true, a.spendable};
    return util::Ok();
  });
  if (!st) return st.error();
  return r;
}

Result<Account> Ledger::GetAccount(std::string_view pub) {
  Account out;
  Status st = View([&](ReadTxn& tx) -> Status {
    LS_TRY(std::optional<Account> a, ReadAccount(tx, pub));
    if (!a) return ErrAccountNotFound;
    out = std::move(*a);
    return util::Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<std::map<std::string, Account>> Ledger::ListAccounts() {
  std::map<std::string, Account> out;
  Status st = View([&](ReadTxn& tx) -> Status {
    return tx.ForEach(Bucket::kAccounts,
                      [&](std::string_view k, std::string_view v) -> Result<bool> {
                        // One undecodable account fails the whole listing, unlike GetRanks, which
                        // leaves such a record out.
                        LS_TRY(Account a, DecodeAccount(v));
                        out.emplace(std::string(k), std::move(a));
                        return true;
                      });
  });
  if (!st) return st.error();
  return out;
}

Result<Account> Ledger::AdjustBalance(std::string_view pub, int64_t delta) {
  Account out;
  Status st = Update([&](WriteTxn& tx) -> Status {
    LS_TRY(std::optional<Account> a, ReadAccount(tx, pub));
    if (!a) return ErrAccountNotFound;
    int64_t next;
    if (__builtin_add_overflow(a->spendable, delta, &next)) {
      // Only a huge positive delta can overflow (spendable is never negative).
      return Error::New("balance out of range");
    }
    // With 30 spendable and a delta of -50, next is -20 and 0 is stored, so only 30 leaves the
    // account. A caller that needs the amount really applied must compare balances.
    a->spendable = next < 0 ? 0 : next;
    LS_TRY_STATUS(WriteAccount(tx, pub, *a));
    // The move comes after WriteAccount because encoding still needs the record's contents.
    out = std::move(*a);
    return util::Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<std::map<std::string, int64_t>> Ledger::GetRanks(const std::vector<std::string>& pubkeys) {
  std::map<std::string, int64_t> out;
  Status st = View([&](ReadTxn& tx) -> Status {
    for (const std::string& pub : pubkeys) {
      LS_TRY(std::optional<std::string> raw, tx.Get(Bucket::kAccounts, pub));
      if (!raw) continue;
      // Decoding is done apart from the read so that a damaged record is merely omitted while a
      // store error still fails the call. A key missing from the result is therefore different
      // from a rank of 0, and duplicate keys share one entry.
      Result<Account> a = DecodeAccount(*raw);
      if (a) out[pub] = a->rank;
    }
    return util::Ok();
  });
  if (!st) return st.error();
  return out;
}

// ---- settings ----

Result<double> Ledger::GetSystemFeeRate() {
  double rate = 0;
  Status st = View([&](ReadTxn& tx) -> Status {
    LS_TRY(std::optional<std::string> raw, tx.Get(Bucket::kSystem, kFeeRateKey));
    if (!raw) return util::Ok();
    LS_TRY(rate, ParseFeeRate(*raw));
    return util::Ok();
  });
  if (!st) return st.error();
  return rate;
}

Status Ledger::SetSystemFeeRate(double rate) {
  // Checking before Update means a refused rate never starts a write transaction.
  LS_TRY_STATUS(checkFeeRate(rate));
  return Update(
      [&](WriteTxn& tx) { return tx.Put(Bucket::kSystem, kFeeRateKey, FormatFeeRate(rate)); });
}

Result<std::string> Ledger::GetMinSupportedVersion() {
  std::string out;
  Status st = View([&](ReadTxn& tx) -> Status {
    LS_TRY(std::optional<std::string> raw, tx.Get(Bucket::kSystem, kMinSupportedVersionKey));
    if (raw) out = std::move(*raw);
    return util::Ok();
  });
  if (!st) return st.error();
  return out;
}

Status Ledger::SetMinSupportedVersion(std::string_view version) {
  return Update(
      [&](WriteTxn& tx) { return tx.Put(Bucket::kSystem, kMinSupportedVersionKey, version); });
}

Result<int64_t> Ledger::GetRebalanceReserveBalance() {
  int64_t bal = 0;
  Status st = View([&](ReadTxn& tx) -> Status {
    LS_TRY(std::optional<Account> a, ReadAccount(tx, kRebalanceReserveAccount));
    if (a) bal = a->spendable;
    return util::Ok();
  });
  if (!st) return st.error();
  return bal;
}

// ---- lease reads ----

Result<Lease> Ledger::GetLease(std::string_view leaseID) {
  Lease out;
  Status st = View([&](ReadTxn& tx) -> Status {
    LS_TRY(std::optional<Lease> l, ReadLease(tx, leaseID));
    if (!l) return ErrLeaseNotFound;
    out = std::move(*l);
    return util::Ok();
  });
  if (!st) return st.error();
  return out;
}

namespace {

// Lists the leases `keep` accepts. An undecodable record fails the listing,
// unless `damaged` is given: then its key is noted there and the walk goes on.
Result<std::vector<Lease>> listLeases(const Ledger& ledger,
                                      const std::function<bool(const Lease&)>& keep,
                                      std::vector<std::string>* damaged = nullptr) {
  std::vector<Lease> out;
  Status st = ledger.View([&](ReadTxn& tx) -> Status {
    // This visits and decodes every lease in the bucket, whatever the filter accepts, so the cost
    // grows with all leases stored and not with the matches.
    return tx.ForEach(Bucket::kLeases, [&](std::string_view k, std::string_view v) -> Result<bool> {
      Result<Lease> l = DecodeLease(v);
      if (!l) {
        if (!damaged) return l.error();
        // The key is copied into a string of its own, so it stays valid after the transaction
        // ends.
        damaged->emplace_back(k);
        return true;
      }
      if (keep(*l)) out.push_back(std::move(*l));
      return true;
    });
  });
  if (!st) return st.error();
  return out;
}

}  // namespace

Result<std::vector<Lease>> Ledger::ListAllLeases(std::vector<std::string>* damaged) {
  // A non-null list is what makes listLeases skip damaged records, so a caller that passes none
  // still needs this throwaway one; handing on nullptr would make the first damaged record fail
  // the listing.
  std::vector<std::string> ignored;
  return listLeases(
      *this, [](const Lease&) { return true; }, damaged ? damaged : &ignored);
}

Result<std::vector<Lease>> Ledger::ListLeasesForProvider(std::string_view providerPub) {
  // Capturing the view by reference is fine because listLeases finishes its walk before this
  // method returns.
  return listLeases(*this, [&](const Lease& l) { return l.provider_pubkey == providerPub; });
}

Result<std::vector<Lease>> Ledger::ListLeasesForRequester(std::string_view requesterPub) {
  return listLeases(*this, [&](const Lease& l) { return l.requester_pubkey == requesterPub; });
}

}  // namespace lodestash::center
