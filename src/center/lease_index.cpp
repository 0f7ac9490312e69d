/*
 * Keeps an in-memory index from a content hash to the IDs of leases that carry it. Build fills it
 * from the store through Add, and Candidates reads it back; one mutex guards both maps. Lookups go
 * by fingerprint, so a candidate may belong to another hash and callers must compare.
 */
#include "center/lease_index.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "util/json_fast.h"

namespace lodestash::center {

namespace {

// The number of an ID "L<n>" written the way the ledger mints it (no sign,
// no leading zero), so that "L" + number gives back the same ID.
bool leaseNumber(std::string_view id, uint64_t* n) {
  // "L07" is refused because 7 would give back "L7"; such IDs, and numbers too large for 64 bits,
  // are kept as text.
  if (id.size() < 2 || id[0] != 'L' || id[1] == '0') return false;
  auto [p, ec] = std::from_chars(id.data() + 1, id.data() + id.size(), *n);
  return ec == std::errc() && p == id.data() + id.size();
}

}  // namespace

uint64_t leaseHashIndex::fingerprint(std::string_view hash) {
  return std::hash<std::string_view>{}(hash);
}

Status leaseHashIndex::Build(const ReadTxn& tx) {
  return tx.ForEach(Bucket::kLeases, [&](std::string_view key, std::string_view v) -> Result<bool> {
    auto obj = util::json::ParseFast(v);
    // A record that cannot be parsed is passed over without failing the build.
    if (!obj) return true;
    auto hash = obj->GetStringView("hash");
    if (!hash) return true;
    Add(*hash, key);
    return true;
  });
}

void leaseHashIndex::Add(std::string_view hash, std::string_view leaseID) {
  const uint64_t fp = fingerprint(hash);
  uint64_t n;
  std::lock_guard lock(mu_);
  if (leaseNumber(leaseID, &n)) {
    numbered_.emplace(fp, n);
  } else {
    named_.emplace(fp, std::string(leaseID));
  }
}

std::vector<std::string> leaseHashIndex::Candidates(std::string_view hash) const {
  const uint64_t fp = fingerprint(hash);
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    auto [a, b] = numbered_.equal_range(fp);
    for (auto it = a; it != b; ++it) out.push_back("L" + std::to_string(it->second));
    auto [c, d] = named_.equal_range(fp);
    for (auto it = c; it != d; ++it) out.push_back(it->second);
  }
  // Order is textual, so "L10" precedes "L2".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

size_t leaseHashIndex::Size() const {
  std::lock_guard lock(mu_);
  return numbered_.size() + named_.size();
}

}  // namespace lodestash::center
