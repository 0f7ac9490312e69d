// The eviction pass and the listings of this box's leases it rests on.
//
// Blocks whose every lease at the center ended unpaid (exhausted or closed)
// are removed. A block named by any active or pending lease stays. With the
// unleased table (provider.h), a block that no live lease names a grace
// after it arrived is removed too, and so, once, are the blocks found in the
// store at its attachment that no live lease names a grace later.
#include <set>

#include "provider/provider.h"
#include "util/format.h"

namespace lodestash::provider {

util::Result<std::vector<centerapi::LeaseStatus>> Provider::listLeasesGated(
    const util::Context& ctx, const std::shared_ptr<storage::BlockStore>& store,
    const std::shared_ptr<unleasedBlocks>& unleased, std::set<std::string>* live) {
  // Taken before asking: every lease the answer lacks was opened after this.
  auto listedAt = storage::Clock::now();
  lastListing_ = listedAt;
  auto leases = center_->LeasesForProvider(ctx);
  if (!leases) return leases.error();
  auto names = std::make_shared<std::set<std::string>>();
  for (const auto& l : *leases) {
    if (l.status == "active" || l.status == "pending") names->insert(l.hash);
  }
  if (live) *live = *names;
  if (unleased && store) {
    std::vector<unleasedBlock> evict;
    for (auto& e : unleased->noteListing(std::move(names), listedAt)) {
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(listedAt - e.arrival);
      evict.push_back({std::move(e.hash), fmt::format("stored by {} {} earlier, no lease", e.peer,
                                                      util::FormatDuration(waited))});
    }
    evictUnleased(*store, evict);
  }
  return leases;
}

bool Provider::listedSince(const util::Context& ctx, storage::TimePoint from) {
  auto unleased = unleased_.load();
  if (!unleased || !center_) return false;
  util::SemaphoreSlot slot(listingGate_, ctx);
  if (!slot.Held()) return false;
  // A listing that began meanwhile (by another store or the loop) will do.
  if (unleased->listedAt() >= from) return true;
  auto wait = lastListing_ + kLeaseListingGap - storage::Clock::now();
  if (wait > util::Duration::zero() && !ctx.SleepFor(std::chrono::ceil<util::Duration>(wait))) {
    return false;
  }
  auto [lctx, cancel] = util::WithTimeout(ctx, kLeaseListingTimeout);
  auto leases = listLeasesGated(lctx, store_.load(), unleased, nullptr);
  cancel();
  if (!leases) log_("provider: list leases for a store failed: {}", leases.error());
  return leases.ok();
}

void Provider::evictUnleased(storage::BlockStore& store, const std::vector<unleasedBlock>& blocks) {
  size_t evicted = 0;
  int64_t bytes = 0;
  for (const auto& b : blocks) {
    auto info = store.Info(b.hash);
    if (!info) continue;  // deleted meanwhile
    if (auto st = store.Delete(b.hash); !st) {
      log_("provider: evict unleased {} failed: {}", b.hash, st.error());
      continue;
    }
    if (auto owners = owners_.load()) (void)owners->del(b.hash);
    if (evicted < kEvictionLogLines) log_("provider: evicted block {} ({})", b.hash, b.why);
    ++evicted;
    bytes += info->size;
  }
  if (evicted > kEvictionLogLines) {
    log_("provider: evicted {} blocks ({} bytes) held without a lease", evicted, bytes);
  }
}

void Provider::EvictionPass(const util::Context& ctx) {
  auto store = store_.load();
  if (!store || !center_) return;
  auto unleased = unleased_.load();
  std::set<std::string> live;
  auto listedAt = storage::Clock::now();
  util::Result<std::vector<centerapi::LeaseStatus>> leases = util::Error::New("stopping");
  {
    util::SemaphoreSlot slot(listingGate_, ctx);
    if (!slot.Held()) return;
    leases = listLeasesGated(ctx, store, unleased, &live);
  }
  if (!leases) {
    log_("provider: list leases for eviction failed: {}", leases.error());
    return;
  }
  for (const auto& l : *leases) {
    if (l.status != "exhausted" && l.status != "closed") continue;
    if (live.count(l.hash) || !store->Has(l.hash)) continue;
    if (auto st = store->Delete(l.hash); !st) {
      log_("provider: evict {} (lease {}, {}) failed: {}", l.hash, l.lease_id, l.status,
           st.error());
      continue;
    }
    if (auto owners = owners_.load()) (void)owners->del(l.hash);
    log_("provider: evicted block {} (lease {} {}, unpaid)", l.hash, l.lease_id, l.status);
  }
  if (!unleased || !unleased->sweepDue(listedAt)) return;
  // The blocks held before the table began: those no live lease names now,
  // a grace after that, will never be paid for.
  auto names = store->List();
  if (!names) {
    log_("provider: list blocks for the unleased sweep failed: {}", names.error());
    return;
  }
  std::vector<unleasedBlock> evict;
  for (auto& name : *names) {
    if (live.count(name) || unleased->has(name)) continue;
    auto info = store->Info(name);
    if (!info || info->modTime >= unleased->since()) continue;
    evict.push_back({std::move(name), "held since before the start, no lease"});
  }
  evictUnleased(*store, evict);
}

}  // namespace lodestash::provider
