// The eviction pass: blocks whose every lease at the center ended unpaid
// (exhausted or closed) are removed. A block named by any active or pending
// lease stays, and blocks no lease names are never touched here.
#include <set>

#include "provider/provider.h"

namespace lodestash::provider {

void Provider::EvictionPass(const util::Context& ctx) {
  auto store = store_.load();
  if (!store || !center_) return;
  auto leases = center_->LeasesForProvider(ctx);
  if (!leases) {
    log_("provider: list leases for eviction failed: {}", leases.error());
    return;
  }
  std::set<std::string> live;
  for (const auto& l : *leases) {
    if (l.status == "active" || l.status == "pending") live.insert(l.hash);
  }
  for (const auto& l : *leases) {
    if (l.status != "exhausted" && l.status != "closed") continue;
    if (live.count(l.hash) || !store->Has(l.hash)) continue;
    if (auto st = store->Delete(l.hash); !st) {
      log_("provider: evict {} (lease {}, {}) failed: {}", l.hash, l.lease_id, l.status, st.error());
      continue;
    }
    if (auto owners = owners_.load()) (void)owners->del(l.hash);
    log_("provider: evicted block {} (lease {} {}, unpaid)", l.hash, l.lease_id, l.status);
  }
}

}  // namespace lodestash::provider
