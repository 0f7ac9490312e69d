/*
 * Keeps the table of chunk holders in memory behind one mutex and mirrors it to a JSON file.
 * Loading offers the text to the current parser and the older one, which share a check of the
 * top-level value. A change edits the table and then, with the same lock, goes through the group
 * commit, which encodes the table and replaces the file. Readers get copies made under the lock,
 * so a result may be out of date by the time it is used but does not change under the caller.
 */
#include "client/replication_state.h"

#include "util/atomic_file.h"
#include "util/json.h"
#include "util/load_with_fallback.h"

namespace lodestash::client {

namespace json = util::json;

namespace {

util::Result<json::Value> parseTopObject(std::string_view data) {
  LS_TRY(json::Value v, json::Parse(data));
  if (!v.is_null() && !v.is_object()) {
    return util::Errorf("json: cannot unmarshal {} into the replication table",
                        v.is_array() ? "array" : "a scalar");
  }
  return v;
}

}  // namespace

// One entry of the wrong type fails the whole text instead of being skipped. That strictness is
// what tells the two shapes apart: {"h":["p"]} is refused here because the entry is a list, and
// ParseReplicationLegacy then accepts it.
util::Result<ReplicationTable> ParseReplicationCurrent(std::string_view data) {
  LS_TRY(json::Value v, parseTopObject(data));
  ReplicationTable table;
  if (v.is_null()) return table;
  for (const auto& [hash, peers] : v.items()) {
    if (peers.is_null()) continue;
    if (!peers.is_object()) {
      return util::Errorf("json: replication entry {} is not an object", hash);
    }
    std::map<std::string, std::string> entry;
    for (const auto& [peer, tier] : peers.items()) {
      if (!tier.is_string()) {
        return util::Errorf("json: tier of {} under {} is not a string", peer, hash);
      }
      entry[peer] = tier.get<std::string>();
    }
    // An entry without peers is left out, which keeps the rule that a listed hash has at least one
    // holder.
    if (!entry.empty()) table[hash] = std::move(entry);
  }
  return table;
}

// The list carries no tiers, so each peer gets "p2p"; a peer listed twice collapses into one map
// key.
util::Result<ReplicationTable> ParseReplicationLegacy(std::string_view data) {
  LS_TRY(json::Value v, parseTopObject(data));
  ReplicationTable table;
  if (v.is_null()) return table;
  for (const auto& [hash, peers] : v.items()) {
    if (peers.is_null()) continue;
    if (!peers.is_array()) {
      return util::Errorf("json: replication entry {} is not a list", hash);
    }
    std::map<std::string, std::string> entry;
    for (const auto& peer : peers) {
      if (!peer.is_string()) return util::Errorf("json: peer under {} is not a string", hash);
      entry[peer.get<std::string>()] = "p2p";
    }
    if (!entry.empty()) table[hash] = std::move(entry);
  }
  return table;
}

std::string EncodeReplication(const ReplicationTable& table) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [hash, peers] : table) {
    w.Key(hash).BeginObject();
    for (const auto& [peer, tier] : peers) w.Key(peer).String(tier);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

util::Status replicationState::markStored(const std::string& hash, const std::string& peerID,
                                          const std::string& t) {
  std::unique_lock lock(mu_);
  // Creates the hash's entry if needed. A peer already listed has its tier overwritten, so it
  // counts in one tier per chunk.
  table_[hash][peerID] = t;
  return saveLocked(lock);
}

util::Status replicationState::removePeer(const std::string& hash, const std::string& peerID) {
  std::unique_lock lock(mu_);
  auto it = table_.find(hash);
  if (it != table_.end()) {
    it->second.erase(peerID);
    // Dropping the emptied entry keeps hashes without holders out of the table and the file.
    if (it->second.empty()) table_.erase(it);
  }
  return saveLocked(lock);
}

util::Status replicationState::forget(const std::string& hash) {
  std::unique_lock lock(mu_);
  table_.erase(hash);
  return saveLocked(lock);
}

std::set<std::string> replicationState::confirmedPeers(const std::string& hash) const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  auto it = table_.find(hash);
  if (it != table_.end()) {
    for (const auto& [peer, tier] : it->second) out.insert(peer);
  }
  return out;
}

std::set<std::string> replicationState::confirmedPeersByTier(const std::string& hash,
                                                             const std::string& t) const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  auto it = table_.find(hash);
  if (it != table_.end()) {
    for (const auto& [peer, tier] : it->second) {
      if (tier == t) out.insert(peer);
    }
  }
  return out;
}

ReplicationTable replicationState::snapshot() const {
  std::lock_guard lock(mu_);
  return table_;
}

std::map<std::string, std::string> replicationState::snapshotOf(const std::string& hash) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(hash);
  return it == table_.end() ? std::map<std::string, std::string>{} : it->second;
}

util::Status replicationState::saveLocked(std::unique_lock<std::mutex>& lock) {
  // The first callback reads table_ and so needs mu_ held while it runs. The second works from the
  // encoded text and the constant path_ alone, so the file write itself needs no lock.
  return commit_.Commit(
      lock, [&] { return EncodeReplication(table_); },
      [&](const std::string& text) { return util::WriteFileAtomic(path_, text); });
}

util::Result<std::unique_ptr<replicationState>> loadReplicationState(
    const std::filesystem::path& path) {
  LS_TRY(std::optional<ReplicationTable> table,
         util::LoadWithFallback<ReplicationTable>(
             path, {ParseReplicationCurrent, ParseReplicationLegacy}));
  return std::make_unique<replicationState>(path, table ? std::move(*table) : ReplicationTable{});
}

}  // namespace lodestash::client
