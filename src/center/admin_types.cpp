/*
 * Turns the response records of the admin routes into JSON text, writing keys in a fixed order
 * with a Writer. Each overload opens one object, adds its values and returns the finished text
 * through Take, which the route handlers pass to writeJSONText. Nothing is derived from the record
 * types automatically, so a new field reaches clients only once it is written here too.
 */
#include "center/admin_types.h"

namespace lodestash::center {

std::string ToJSON(const AdminAccountsResponse& v) {
  util::json::Writer w;
  w.BeginObject().Key("accounts");
  // Clients must accept null as well as an array under this key; an empty array is never sent.
  if (v.accounts.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : v.accounts) {
      w.BeginObject().Key("pubkey").String(a.pubkey).Key("spendable").Int(a.spendable)
          .Key("pending").Int(a.pending).Key("rank").Int(a.rank).Key("official").Bool(a.official)
          .Key("is_provider").Bool(a.is_provider).Key("is_requester").Bool(a.is_requester);
      // Key and value are skipped together, since a key without a value would break the object. An
      // account with no known peer id simply lacks this member.
      if (!a.last_known_provider_peer_id.empty()) {
        w.Key("last_known_provider_peer_id").String(a.last_known_provider_peer_id);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  // The totals stand outside the list, so they are written even when it is null.
  w.Key("system_fee_balance").Int(v.system_fee_balance)
      .Key("rebalance_reserve_balance").Int(v.rebalance_reserve_balance).EndObject();
  return w.Take();
}

// The sums are written as AdminLeases computed them and are not recalculated from the rows.
std::string ToJSON(const AdminLeasesResponse& v) {
  util::json::Writer w;
  w.BeginObject().Key("leases");
  if (v.leases.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& l : v.leases) {
      w.BeginObject().Key("id").String(l.id).Key("requester_pubkey").String(l.requester_pubkey)
          .Key("provider_pubkey").String(l.provider_pubkey).Key("hash").String(l.hash)
          .Key("blocks").Int(l.blocks).Key("deposit_remaining").Int(l.deposit_remaining)
          .Key("reserve_contribution").Int(l.reserve_contribution)
          .Key("first_period_payment").Int(l.first_period_payment)
          .Key("first_period_remaining").Int(l.first_period_remaining)
          .Key("grace_time").Int(l.grace_time).Key("status").String(l.status)
          .Key("last_settled_at").String(l.last_settled_at).Key("opened_at").String(l.opened_at)
          .EndObject();
    }
    w.EndArray();
  }
  w.Key("sum_deposit_remaining").Int(v.sum_deposit_remaining)
      .Key("sum_reserve_contribution").Int(v.sum_reserve_contribution).EndObject();
  return w.Take();
}

// Has no optional members: a count of 0 is written as 0.
std::string ToJSON(const AdminUsageResponse& v) {
  util::json::Writer w;
  w.BeginObject().Key("grants_today").Int(v.grants_today)
      .Key("grant_tokens_today").Int(v.grant_tokens_today)
      .Key("grants_per_day").Int(v.grants_per_day)
      .Key("grants_per_address_per_day").Int(v.grants_per_address_per_day)
      .Key("ledger_used_bytes").Int(v.ledger_used_bytes)
      .Key("ledger_map_bytes").Int(v.ledger_map_bytes)
      .Key("ticket_bytes").Int(v.ticket_bytes)
      .Key("ticket_bytes_in_all").Int(v.ticket_bytes_in_all).EndObject();
  return w.Take();
}

}  // namespace lodestash::center
