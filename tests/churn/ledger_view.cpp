/*
 * Reads the admin API's JSON answers into a Ledger and renders that Ledger as text for messages.
 * ReadLedger brackets the lease list between two account reads and builds its result only when
 * both account answers match. Balances are summed during that read, while escrow is worked out
 * from the stored lease rows each time Totals or Total asks for it. LeaseSummary works on a
 * finished Ledger and makes no requests of its own.
 */
#include "churn/ledger_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace lodestash::churn {

namespace {

using namespace std::chrono_literals;

// A missing key and a value of another type, such as 1.5 or "7", both read as 0, so a field that
// changes its name or type shows up as a wrong sum, not as an error.
int64_t intOf(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string textOf(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// An empty list is written as null.
const json::Value& listOf(const json::Value& v, const char* key) {
  // Static because the function returns a reference: a local array would be gone before the
  // caller's loop used it. When the key does hold a list, the reference points into v, so v must
  // outlive the loop.
  static const json::Value empty = json::Value::array();
  auto it = v.find(key);
  return it != v.end() && it->is_array() ? *it : empty;
}

}  // namespace

int64_t Ledger::Escrow() const {
  int64_t sum = 0;
  for (const LeaseRow& l : leases) {
    sum += l.depositRemaining + l.firstPeriodRemaining;
    // With a deposit of 70, a first period of 10 and a contribution of 5, a pending lease adds 85
    // and a lease of any other status adds 80.
    if (l.status == "pending") sum += l.reserveContribution;
  }
  return sum;
}

std::string Ledger::Totals() const {
  return fmt::format("spendable {} + pending {} + escrow {} + fee sink {} + reserve pool {} = {}",
                     spendable, pending, Escrow(), feeSink, reservePool, Total());
}

util::Result<Ledger> ReadLedger(const ChurnNetwork& net, std::chrono::seconds limit) {
  // The end is tested only after a try has failed, so even a zero limit gets one full read, and
  // the call can run past the limit by the length of a try.
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string lastError = "ledger kept changing";
  for (;;) {
    auto before = net.Admin("/api/v1/admin/accounts");
    auto leases = net.Admin("/api/v1/admin/leases");
    auto after = net.Admin("/api/v1/admin/accounts");
    // The whole answers are compared, not just the balances, so a changed rank also forces another
    // try. A failed request does the same.
    if (before.ok() && leases.ok() && after.ok() && *before == *after) {
      Ledger out;
      for (const json::Value& a : listOf(*after, "accounts")) {
        out.ranks[textOf(a, "pubkey")] = intOf(a, "rank");
        out.spendable += intOf(a, "spendable");
        out.pending += intOf(a, "pending");
      }
      out.feeSink = intOf(*after, "system_fee_balance");
      out.reservePool = intOf(*after, "rebalance_reserve_balance");
      for (const json::Value& l : listOf(*leases, "leases")) {
        out.leases.push_back(LeaseRow{textOf(l, "id"), textOf(l, "requester_pubkey"),
                                      textOf(l, "provider_pubkey"), textOf(l, "hash"),
                                      textOf(l, "status"), intOf(l, "deposit_remaining"),
                                      intOf(l, "first_period_remaining"),
                                      intOf(l, "reserve_contribution")});
      }
      return out;
    }
    // The last failing answer sets the message, and it is kept across tries: the default text
    // comes back only if no request failed in any try.
    for (const auto* r : {&before, &leases, &after}) {
      if (!r->ok()) lastError = r->error().Message();
    }
    if (std::chrono::steady_clock::now() >= end) return util::Error::New(lastError);
    // An auditor pass settles lease after lease; the next try falls
    // between two of them or after the pass.
    std::this_thread::sleep_for(100ms);
  }
}

std::string LeaseSummary(const Ledger& ledger, const std::string& requester,
                         const std::vector<std::string>& chunks, const Providers& providers) {
  std::map<std::string, std::vector<const LeaseRow*>> byHash;
  std::map<std::string, int> byStatus;
  for (const LeaseRow& l : ledger.leases) {
    if (l.requester != requester) continue;
    // The map holds pointers into ledger.leases, which stays unchanged for the whole call, so rows
    // are not copied.
    byHash[l.hash].push_back(&l);
    ++byStatus[l.status];
  }
  auto name = [&](const std::string& pub) {
    auto it = providers.nameOf.find(pub);
    return it != providers.nameOf.end() ? it->second : pub.substr(0, 8);
  };
  auto line = [&](const std::string& hash, const char* what) {
    std::string out = hash.substr(0, 12) + " " + what + ":";
    auto it = byHash.find(hash);
    if (it == byHash.end()) return out + " (no lease)\n";
    for (const LeaseRow* l : it->second) {
      out += " " + name(l->provider) + ":" + l->id + ":" + l->status;
    }
    return out + "\n";
  };

  std::string out = "\n--- leases of the user box by status:";
  for (const auto& [status, n] : byStatus) out += fmt::format(" {} {}", status, n);
  out += "\n--- leases of each kept chunk (provider:lease:status)\n";
  // The set serves only the lookup below; printing walks the vector, which keeps the caller's
  // order.
  std::set<std::string> kept(chunks.begin(), chunks.end());
  for (const std::string& hash : chunks) out += line(hash, "kept");
  out += "--- chunks no manifest names that still have an active lease\n";
  for (const auto& [hash, rows] : byHash) {
    if (kept.contains(hash)) continue;
    // One active lease is enough to list the chunk, and line then prints all of the requester's
    // leases on it, closed ones included.
    if (std::any_of(rows.begin(), rows.end(),
                    [](const LeaseRow* l) { return l->status == "active"; })) {
      out += line(hash, "unnamed");
    }
  }
  return out;
}

}  // namespace lodestash::churn
