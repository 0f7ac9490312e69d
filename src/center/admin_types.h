// Response records of the admin routes, only the service writes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace lodestash::center {

struct AdminAccountInfo {
  std::string pubkey;
  int64_t spendable = 0;
  int64_t pending = 0;  // held-back earnings
  int64_t rank = 0;
  bool official = false;
  bool is_provider = false;
  bool is_requester = false;
  std::string last_known_provider_peer_id;  // omitted when empty
};

// "accounts" is written as null when the list is empty.
struct AdminAccountsResponse {
  std::vector<AdminAccountInfo> accounts;
  int64_t system_fee_balance = 0;
  int64_t rebalance_reserve_balance = 0;
};

struct AdminLeaseInfo {
  std::string id, requester_pubkey, provider_pubkey, hash;
  int64_t blocks = 0, deposit_remaining = 0, reserve_contribution = 0, first_period_payment = 0,
          first_period_remaining = 0, grace_time = 0;
  std::string status, last_settled_at, opened_at;  // ledger time texts
};

// "leases" is written as null when the list is empty.
struct AdminLeasesResponse {
  std::vector<AdminLeaseInfo> leases;
  int64_t sum_deposit_remaining = 0;
  int64_t sum_reserve_contribution = 0;
};

// What the center's bounded resources hold: today's bootstrap grants (UTC
// day) against their daily bound, the ledger store's map use, and the
// stored bytes of all tickets (-1 before the first ticket write counted
// them) against their bound.
struct AdminUsageResponse {
  int64_t grants_today = 0;
  int64_t grant_tokens_today = 0;
  int64_t grants_per_day = 0;
  int64_t grants_per_address_per_day = 0;
  int64_t ledger_used_bytes = 0;
  int64_t ledger_map_bytes = 0;
  int64_t ticket_bytes = 0;
  int64_t ticket_bytes_in_all = 0;
};

std::string ToJSON(const AdminAccountsResponse& v);
std::string ToJSON(const AdminUsageResponse& v);
std::string ToJSON(const AdminLeasesResponse& v);

}  // namespace lodestash::center
