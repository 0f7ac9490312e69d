/*
 * Keeps the table of leases in a sorted map in memory and writes it whole to a JSON file after a
 * change. Mutators take mu_, edit the map and hand the held lock to save, which passes it on to
 * the group commit; readers copy what they need under the same mutex. loadBillingState reads the
 * file back and builds the object from it.
 */
#include "client/billing_state.h"

#include <cerrno>

#include "util/atomic_file.h"
#include "util/json.h"

namespace lodestash::client {

namespace json = util::json;

std::string billingKey(const std::string& hash, const std::string& peerID) {
  return hash + "|" + peerID;
}

// Without a "|" both parts stay empty and ok stays false, so callers must test ok before using
// them.
SplitKey splitBillingKey(std::string_view key) {
  size_t bar = key.find('|');
  if (bar == std::string_view::npos) return {};
  return {std::string(key.substr(0, bar)), std::string(key.substr(bar + 1)), true};
}

util::Status billingState::record(const std::string& hash, const std::string& peerID,
                                  const std::string& leaseID) {
  std::unique_lock lock(mu_);
  // A pair that already has a lease gets the new one in its place.
  leases_[billingKey(hash, peerID)] = leaseID;
  return save(lock);
}

// Forgetting a pair that is not in the table is no error, and the file is still saved.
util::Status billingState::forget(const std::string& hash, const std::string& peerID) {
  std::unique_lock lock(mu_);
  leases_.erase(billingKey(hash, peerID));
  return save(lock);
}

std::pair<std::string, bool> billingState::leaseFor(const std::string& hash,
                                                    const std::string& peerID) const {
  std::lock_guard lock(mu_);
  auto it = leases_.find(billingKey(hash, peerID));
  if (it == leases_.end()) return {"", false};
  return {it->second, true};
}

std::vector<std::string> billingState::allLeaseIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(leases_.size());
  for (const auto& [key, lease] : leases_) out.push_back(lease);
  return out;
}

// The map is sorted, so the keys of one hash lie side by side: the scan starts at the first key
// not below the prefix and stops at the first that lacks it. The "|" in the prefix keeps hash "ab"
// from matching a key such as "abc|peer".
std::vector<BillingPair> billingState::pairsFor(const std::string& hash) const {
  const std::string prefix = hash + "|";
  std::lock_guard lock(mu_);
  std::vector<BillingPair> out;
  for (auto it = leases_.lower_bound(prefix);
       it != leases_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    out.push_back({hash, it->first.substr(prefix.size())});
  }
  return out;
}

std::vector<BillingPair> billingState::allPairs() const {
  std::lock_guard lock(mu_);
  std::vector<BillingPair> out;
  out.reserve(leases_.size());
  for (const auto& [key, lease] : leases_) {
    SplitKey k = splitBillingKey(key);
    if (k.ok) out.push_back({std::move(k.hash), std::move(k.peerID)});
  }
  return out;
}

// Looks at every entry, since the map is ordered by billing key and several keys may hold the same
// lease.
std::pair<std::vector<BillingPair>, util::Status> billingState::forgetByLeaseID(
    const std::string& leaseID) {
  std::unique_lock lock(mu_);
  std::vector<BillingPair> removed;
  bool any = false;
  for (auto it = leases_.begin(); it != leases_.end();) {
    if (it->second != leaseID) {
      ++it;
      continue;
    }
    // The key is split before the erase, which destroys it; erase then returns the next entry to
    // visit.
    SplitKey k = splitBillingKey(it->first);
    if (k.ok) removed.push_back({std::move(k.hash), std::move(k.peerID)});
    it = leases_.erase(it);
    any = true;
  }
  // A key without "|" yields no pair but its removal still has to reach the file.
  if (!any) return {std::move(removed), util::Ok()};
  util::Status st = save(lock);
  return {std::move(removed), std::move(st)};
}

// The first function builds the text from leases_, which mu_ guards. The second uses only that
// text and the constant path_, so the file write itself needs nothing from the table.
util::Status billingState::save(std::unique_lock<std::mutex>& lock) {
  return commit_.Commit(
      lock,
      [&] {
        json::Writer w;
        w.BeginObject();
        for (const auto& [key, lease] : leases_) w.Key(key).String(lease);
        w.EndObject();
        return w.Take();
      },
      [&](const std::string& text) { return util::WriteFileAtomic(path_, text); });
}

util::Result<std::unique_ptr<billingState>> loadBillingState(const std::filesystem::path& path) {
  std::map<std::string, std::string> leases;
  auto data = util::ReadFile(path);
  if (!data) {
    if (util::IsErrno(data.error(), ENOENT)) {
      return std::make_unique<billingState>(path, std::move(leases));
    }
    return data.error();
  }
  LS_TRY(json::Value v, json::Parse(*data));
  // A file holding just null counts as an empty table; any other value that is not an object is an
  // error.
  if (!v.is_null()) {
    if (!v.is_object()) return util::Error::New("json: billing state is not an object");
    for (const auto& [key, lease] : v.items()) {
      // A null lease is kept as an empty lease ID, while other non-string values fail the whole
      // load.
      if (lease.is_null()) {
        leases[key] = "";
        continue;
      }
      if (!lease.is_string()) return util::Errorf("json: lease of {} is not a string", key);
      leases[key] = lease.get<std::string>();
    }
  }
  return std::make_unique<billingState>(path, std::move(leases));
}

}  // namespace lodestash::client
