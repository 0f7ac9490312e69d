// Which peers hold a confirmed copy of which chunk, and in which tier
// ("official" or "p2p"), kept across restarts in "replication.json".
//
// File shape written: {"<hash>":{"<peer id>":"<tier>",...},...}, members in
// ascending byte order. The older shape {"<hash>":["<peer id>",...]} is still
// read; its peers get the tier "p2p", and the file is rewritten in the
// current shape on the first change.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "client/group_commit.h"
#include "util/error.h"

namespace lodestash::client {

// chunk hash -> peer ID -> tier
using ReplicationTable = std::map<std::string, std::map<std::string, std::string>>;

// Parsers of the two file shapes, tried in this order when loading.
util::Result<ReplicationTable> ParseReplicationCurrent(std::string_view data);
util::Result<ReplicationTable> ParseReplicationLegacy(std::string_view data);
// The current shape of a table.
std::string EncodeReplication(const ReplicationTable& table);

class replicationState {
 public:
  replicationState(std::filesystem::path path, ReplicationTable table)
      : path_(std::move(path)), table_(std::move(table)) {}

  // Each change saves the whole file; a failed save is returned while the
  // change stays in memory (the next successful save writes it).
  // A change returns once a save that includes it has finished; changes
  // made on several threads while one save runs share the next save
  // (group_commit.h). Thread-safe; reads never wait for a file write.
  util::Status markStored(const std::string& hash, const std::string& peerID, const std::string& t);
  util::Status removePeer(const std::string& hash, const std::string& peerID);
  util::Status forget(const std::string& hash);

  // New sets; callers iterate them without the lock.
  std::set<std::string> confirmedPeers(const std::string& hash) const;
  std::set<std::string> confirmedPeersByTier(const std::string& hash, const std::string& t) const;

  // A copy of the whole table (status and tests).
  ReplicationTable snapshot() const;
  // A copy of one hash's entry, peer ID -> tier (empty when none is listed):
  // both tiers under one lock.
  std::map<std::string, std::string> snapshotOf(const std::string& hash) const;

 private:
  // Saves the table (caller holds mu_ through `lock`); changes that arrive
  // during a save are written together by the next one.
  util::Status saveLocked(std::unique_lock<std::mutex>& lock);

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  ReplicationTable table_;  // guarded by mu_; a hash is present only with peers
  groupCommit commit_;      // guarded by mu_
};

// Loads the file (either shape). A missing file gives an empty state; a file
// that neither shape parses is an error (the client then starts empty).
util::Result<std::unique_ptr<replicationState>> loadReplicationState(
    const std::filesystem::path& path);

}  // namespace lodestash::client
