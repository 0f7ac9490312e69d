// The center's economy as its admin API shows it: every lease with its
// escrow, every account's balances, the fee sink and the reserve pool, read
// as of one moment; and the token total, which only registrations (grants)
// and admin adjustments may change.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "churn/churn_network.h"
#include "util/error.h"

namespace lodestash::churn {

struct LeaseRow {
  std::string id, requester, provider, hash, status;
  int64_t depositRemaining = 0;
  int64_t firstPeriodRemaining = 0;
  int64_t reserveContribution = 0;
};

struct Ledger {
  std::vector<LeaseRow> leases;  // in the order the admin API lists them
  std::map<std::string, int64_t> ranks;  // every listed account
  int64_t spendable = 0;           // over every listed account
  int64_t pending = 0;             // held-back earnings over every account
  int64_t feeSink = 0;
  int64_t reservePool = 0;

  // Tokens held by leases: deposits and unpaid first periods of every lease,
  // and the reserve contributions of leases still pending (a confirmed
  // lease's contribution has moved to the pool or the fee sink).
  int64_t Escrow() const;
  int64_t Total() const { return spendable + pending + Escrow() + feeSink + reservePool; }
  // "spendable S + pending P + escrow E + fee sink F + reserve pool R = T".
  std::string Totals() const;
};

// Reads the accounts, then the leases, then the accounts again, until the
// two account answers agree: no ledger change moved tokens between them, so
// the leases belong to the same moment as the balances. Errors: the admin
// API's, or "ledger kept changing" when `limit` passes first.
util::Result<Ledger> ReadLedger(const ChurnNetwork& net, std::chrono::seconds limit);

// Who the providers of the leases are, for checks and messages.
struct Providers {
  std::map<std::string, std::string> nameOf;  // account key -> member name
  std::set<std::string> official;             // official account keys
  std::set<std::string> lost;                 // peers gone for good
  std::map<std::string, fs::path> blocks;     // live provider -> its block folder
};

// Short lease table for failure messages: per chunk, each lease of
// `requester` as "<provider>:<id>:<status>"; `chunks` first, in that order,
// then chunks with an active lease that no manifest names.
std::string LeaseSummary(const Ledger& ledger, const std::string& requester,
                         const std::vector<std::string>& chunks, const Providers& providers);

}  // namespace lodestash::churn
