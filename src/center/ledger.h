// The center's ledger: accounts with balances, leases and their economics,
// system settings, and the storage for token requests, releases and tickets.
//
// Every operation runs in exactly one store transaction and reads what it
// needs afresh; concurrent updates are serialised by the store's single
// writer (which commits those that arrive together as one batch), and each
// write is durable on disk before the operation returns. The only state kept
// in memory is an index of lease IDs by content hash (lease_index.h), facts
// that never change, which narrows OpenLease's search for an open lease. The
// ledger never reads the clock: every time is passed in by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "center/lease_index.h"
#include "center/ledger_records.h"
#include "center/ledger_store.h"
#include "util/error.h"

namespace lodestash::center {

// Errors callers tell apart (compare with util::Is).
inline const Error ErrAccountNotFound = Error::New("account not found");
inline const Error ErrInsufficientBalance = Error::New("insufficient balance");
inline const Error ErrLeaseNotFound = Error::New("lease not found");
inline const Error ErrLeaseNotPending = Error::New("lease is not pending");
inline const Error ErrLeaseIsPending =
    Error::New("lease is still pending \u2014 use ConfirmLease or CancelLease");
inline const Error ErrInvalidAmount = Error::New("amount must be positive");
inline const Error ErrTokenRequestNotFound = Error::New("token request not found");
inline const Error ErrTokenRequestNotPending = Error::New("token request already decided");
inline const Error ErrReleaseNotFound = Error::New("release not found");
inline const Error ErrTicketNotFound = Error::New("ticket not found");

// The two reserved account names: the fee sink and the rebalance reserve pool.
inline constexpr std::string_view kSystemAccount = "__system__";
inline constexpr std::string_view kRebalanceReserveAccount = "__rebalance_reserve__";
bool IsInternalAccountKey(std::string_view pub);

// Keys of the "system" bucket.
inline constexpr std::string_view kFeeRateKey = "fee_rate_percent";
inline constexpr std::string_view kMinSupportedVersionKey = "min_supported_version";

// Economic settings, as read from the center configuration. OpenLedger applies
// the adjustments noted on each field.
struct LedgerSettings {
  int64_t defaultGraceTime = 0;              // billing units; negative becomes 0
  int64_t bootstrapGrant = 0;                // tokens granted at registration
  double initialFeeRate = 0;                 // seeds "fee_rate_percent" when absent; must be 0..100
  std::chrono::nanoseconds unitDuration{0};  // 0 or negative becomes 1 hour
  int64_t rebalanceReserveTime = 0;          // billing units; negative becomes 0
  int64_t rebalanceReservePoolCap = 0;       // tokens; 0 or negative means no cap
  int64_t firstPeriodTime = 0;               // billing units; negative becomes 0
  int64_t rate = 0;                          // tokens per block per unit; 0 or negative becomes 1
  int64_t holdingTime = 0;         // billing units; 0 or negative becomes defaultGraceTime
  int64_t failurePenaltyRank = 0;  // rank points; 0 or negative becomes 1
  // Bounds on the registrations that come with a network origin (see
  // GrantOrigin), per UTC day; 0 or negative becomes the default.
  int64_t grantsPerAddressPerDay = 0;  // per address group; default kDefaultGrantsPerAddressPerDay
  int64_t grantsPerDay = 0;            // in all; default kDefaultGrantsPerDay
  // Bounds on support tickets (tickets.h); 0 or negative becomes the default.
  int64_t openTicketsPerAccount = 0;   // default kDefaultOpenTicketsPerAccount
  int64_t ticketBytesPerAccount = 0;   // stored bytes; default kDefaultTicketBytesPerAccount
  int64_t ticketBytesInAll = 0;        // stored bytes; default kDefaultTicketBytesInAll
};

inline constexpr int64_t kDefaultOpenTicketsPerAccount = 5;
inline constexpr int64_t kDefaultTicketBytesPerAccount = int64_t{64} << 20;
// A quarter of the default 16 GiB map: leases and accounts keep the rest.
inline constexpr int64_t kDefaultTicketBytesInAll = int64_t{4} << 30;

inline constexpr int64_t kDefaultGrantsPerAddressPerDay = 3;
inline constexpr int64_t kDefaultGrantsPerDay = 1000;

// Where a registration came from: the client's address group (an IPv4
// address or an IPv6 /64, as http::AddressGroup gives it) and the time.
struct GrantOrigin {
  std::string addressGroup;
  Time now;
};

// The grants of one UTC day (day = Unix seconds / 86400).
struct GrantDay {
  int64_t day = 0;
  int64_t grants = 0;
  int64_t tokens = 0;
};

struct RegisterResult {
  bool created = false;
  int64_t spendable = 0;
};

struct OpenLeaseResult {
  std::string lease_id;
  int64_t deposit = 0;
  int64_t reserve = 0;
  int64_t first_period = 0;
};

class Ledger;

// Opens (creating when missing) <dataDir>/ledger.mdb, blocking while another
// process holds it, creates the six buckets and seeds the fee rate. Store
// errors come back as "open ledger db: ..."; a seeded fee rate outside 0..100
// (or not a number) is refused. storeOptions are test hooks of the store.
Result<std::unique_ptr<Ledger>> OpenLedger(const std::string& dataDir, LedgerSettings settings,
                                           StoreOptions storeOptions = {});

class Ledger {
 public:
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Closes the store and releases its lock. Idempotent.
  void CloseDB();

  // The settings after OpenLedger's adjustments.
  const LedgerSettings& Settings() const { return s_; }

  // ---- Accounts (each one transaction) ----

  // Creates the account with the bootstrap grant, or returns (false, balance)
  // when it exists. A grant of 0 still creates it. With an origin the grant
  // is bounded (ledger_grants.cpp): once its address group has had
  // grantsPerAddressPerDay grants this UTC day, or the day has had
  // grantsPerDay, the account is created with 0. The day's counters are
  // written in the same transaction as the grant, and a new day drops the
  // old day's. Without an origin (the operator's own tools) it is unbounded.
  Result<RegisterResult> RegisterAccount(std::string_view pub,
                                         const std::optional<GrantOrigin>& origin = std::nullopt);
  // The grants of the UTC day of `now` (zeros before its first).
  Result<GrantDay> GrantsOn(Time now) const;
  // ErrAccountNotFound when the key has no record.
  Result<Account> GetAccount(std::string_view pub);
  // Every account record, reserved ones included, in key order.
  Result<std::map<std::string, Account>> ListAccounts();
  // spendable += delta, floored at 0; ErrAccountNotFound when absent.
  Result<Account> AdjustBalance(std::string_view pub, int64_t delta);
  // Ranks of the listed keys that have a readable record.
  Result<std::map<std::string, int64_t>> GetRanks(const std::vector<std::string>& pubkeys);

  // ---- System settings ----

  // 0 when none is stored; the parse error when the stored text is not a number.
  Result<double> GetSystemFeeRate();
  // Refuses a rate that is not a number from 0 to 100 ("fee rate must be 0-100").
  Status SetSystemFeeRate(double rate);
  Result<std::string> GetMinSupportedVersion();  // empty when never set
  Status SetMinSupportedVersion(std::string_view version);
  // Spendable of "__rebalance_reserve__" (0 while it does not exist).
  Result<int64_t> GetRebalanceReserveBalance();

  // ---- Lease reads (lists in key order: L1, L10, L2, ...; every status) ----

  Result<Lease> GetLease(std::string_view leaseID);  // ErrLeaseNotFound
  // Every lease. A record that does not decode is left out, so that one
  // damaged record cannot stop the auditor or the admin listing; its key is
  // appended to *damaged when given. Errors are the store's.
  Result<std::vector<Lease>> ListAllLeases(std::vector<std::string>* damaged = nullptr);
  // The leases of one provider or requester. A record that does not decode
  // fails the listing: whose lease it was cannot be told, and these answers
  // tell accounts what they are owed.
  Result<std::vector<Lease>> ListLeasesForProvider(std::string_view providerPub);
  Result<std::vector<Lease>> ListLeasesForRequester(std::string_view requesterPub);

  // ---- Lease economics (lease_economics.cpp; each one write transaction) ----

  // Opens a pending lease and charges deposit + reserve + first period, or
  // returns the existing pending/active lease of the same requester, provider
  // key and hash without charging. blocks <= 0 counts as 1. opened_at = now.
  // ErrAccountNotFound, ErrInsufficientBalance (also when the amounts are too
  // large to represent).
  Result<OpenLeaseResult> OpenLease(std::string_view requesterPub, std::string_view providerPub,
                                    std::string_view providerPeerID, std::string_view hash,
                                    int64_t blocks, Time now);
  // The same without the first-period charge (the auditor's repair).
  Result<OpenLeaseResult> OpenRepairLease(std::string_view requesterPub,
                                          std::string_view providerPub,
                                          std::string_view providerPeerID, std::string_view hash,
                                          int64_t blocks, Time now);
  // pending -> active, billing from now; the reserve goes to the pool up to
  // its cap, the overflow to "__system__". ErrLeaseNotFound, ErrLeaseNotPending.
  Result<Lease> ConfirmLease(std::string_view leaseID, Time now);
  // pending -> cancelled with a full refund; cancelled again refunds 0.
  // ErrLeaseNotFound, ErrLeaseNotPending.
  Result<int64_t> CancelLease(std::string_view leaseID, Time now);
  // The requester's close: settles up to now, refunds the rest, "closed".
  // ErrLeaseNotFound, ErrLeaseIsPending.
  Result<int64_t> Close(std::string_view leaseID, Time now);
  // Settles an active lease up to now, then tops its deposit up from the
  // requester. ErrLeaseNotFound.
  Result<SettleResult> Renew(std::string_view leaseID, Time now);
  // The auditor's close of a lease whose provider failed: settles at now,
  // refunds the rest plus the provider's pending earnings of this lease, and
  // lowers the provider's rank. ErrLeaseNotFound, ErrLeaseIsPending.
  Result<int64_t> CloseFailedLease(std::string_view leaseID, Time now);
  // Moves every pending earning with matures_at <= now into spendable;
  // returns the number of accounts changed.
  Result<int> VestMaturedEarnings(Time now);
  // Pays the source of a repair from the reserve pool (at most what the pool
  // holds); returns the amount paid.
  Result<int64_t> PayoutRebalance(std::string_view payeePub, int64_t blocks, Time now);

  // ---- Amount formulas (blocks <= 0 counts as 1; saturate at INT64_MAX) ----
  int64_t fullDeposit(int64_t blocks, int64_t graceUnits) const;
  int64_t reserveContribution(int64_t blocks, int64_t reserveUnits) const;
  int64_t firstPeriodPayment(int64_t blocks, int64_t firstPeriodUnits) const;

  // ---- Low-level access for the service's token requests, releases and
  // tickets. Use one Update per operation so it stays one transaction; build
  // records with ledger_records.h and mint IDs with WriteTxn::NextSequence
  // ("T" + n in "token_requests", "S" + n in "tickets"). ----
  Status Update(const std::function<Status(WriteTxn&)>& fn);
  Status View(const std::function<Status(ReadTxn&)>& fn) const;

  // The store's group-commit counters (commits, updates answered).
  StoreStats Stats() const { return store_->Stats(); }
  // How full the store's map is.
  Result<StoreUsage> Usage() const { return store_->Usage(); }

 private:
  friend Result<std::unique_ptr<Ledger>> OpenLedger(const std::string&, LedgerSettings,
                                                    StoreOptions);
  Ledger(std::unique_ptr<Store> store, LedgerSettings s) : store_(std::move(store)), s_(s) {}

  Result<OpenLeaseResult> openLease(std::string_view requesterPub, std::string_view providerPub,
                                    std::string_view providerPeerID, std::string_view hash,
                                    int64_t blocks, bool chargeFirstPeriod, Time now);
  // The billing core, inside the caller's write transaction; writes the lease.
  Result<SettleResult> settle(WriteTxn& tx, Lease& lease, Time now) const;
  // Settles a non-pending lease up to now and marks it closed with its
  // remaining deposit and first period taken out; answers that remainder.
  Result<int64_t> closeOut(WriteTxn& tx, Lease& lease, Time now) const;
  // The grant a new account of `origin` gets, with the day's counters
  // updated in tx (ledger_grants.cpp).
  Result<int64_t> takeGrant(WriteTxn& tx, const GrantOrigin& origin) const;

  std::unique_ptr<Store> store_;
  LedgerSettings s_;
  leaseHashIndex leaseIndex_;
};

// ---- Record helpers for use inside a transaction ----

// The decoded record, or nullopt when absent; a record that does not decode
// gives its decoding error.
Result<std::optional<Account>> ReadAccount(const ReadTxn& tx, std::string_view pub);
Status WriteAccount(WriteTxn& tx, std::string_view pub, const Account& a);
Result<std::optional<Lease>> ReadLease(const ReadTxn& tx, std::string_view leaseID);
Status WriteLease(WriteTxn& tx, const Lease& l);

// Adds amount to pub's spendable, creating the account when missing; 0 does
// nothing. Fails (rolling the transaction back) on an undecodable record or
// when the balance would overflow.
Status creditAccount(WriteTxn& tx, std::string_view pub, int64_t amount);
// Appends a pending earning to pub's account (created when missing); an
// amount <= 0 does nothing.
Status creditPending(WriteTxn& tx, std::string_view pub, std::string_view leaseID, int64_t amount,
                     Time maturesAt);

}  // namespace lodestash::center
