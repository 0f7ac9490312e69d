/*
 * A refresh swaps in a whole new table under the mutex the readers also take, so one call never
 * sees a half-replaced roster, though two calls in a row may see different ones.
 */
#include "client/official_roster.h"

namespace lodestash::client {

void officialRoster::set(const std::vector<centerapi::OfficialNodeInfo>& nodes) {
  std::map<std::string, centerapi::OfficialNodeInfo> table;
  for (const auto& n : nodes) table[n.pubkey] = n;
  // Locking only now keeps readers waiting just for the swap; the old entries are freed after the
  // unlock.
  std::lock_guard lock(mu_);
  nodes_.swap(table);
}

std::string_view officialRoster::tierOf(const std::string& pubHex) const {
  std::lock_guard lock(mu_);
  return nodes_.count(pubHex) ? kTierOfficial : kTierP2P;
}

size_t officialRoster::count() const {
  std::lock_guard lock(mu_);
  return nodes_.size();
}

std::vector<centerapi::OfficialNodeInfo> officialRoster::all() const {
  std::lock_guard lock(mu_);
  std::vector<centerapi::OfficialNodeInfo> out;
  out.reserve(nodes_.size());
  for (const auto& [_, n] : nodes_) out.push_back(n);
  return out;
}

std::set<std::string> officialRoster::peerIDs() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [_, n] : nodes_) {
    if (!n.peer_id.empty()) out.insert(n.peer_id);
  }
  return out;
}

}  // namespace lodestash::client
