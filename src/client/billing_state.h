// Which center lease pays for which replica, kept across restarts in
// "billing.json": {"<hash>|<peer id>":"<lease id>",...}, members in ascending
// byte order.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/group_commit.h"
#include "util/error.h"

namespace lodestash::client {

// "<hash>|<peer id>"
std::string billingKey(const std::string& hash, const std::string& peerID);

struct SplitKey {
  std::string hash;
  std::string peerID;
  bool ok = false;  // a "|" was found
};
// Cuts at the first "|".
SplitKey splitBillingKey(std::string_view key);

struct BillingPair {
  std::string hash;
  std::string peerID;
  bool operator==(const BillingPair&) const = default;
};

class billingState {
 public:
  billingState(std::filesystem::path path, std::map<std::string, std::string> leases)
      : path_(std::move(path)), leases_(std::move(leases)) {}

  // Changes save the whole file; a failed save is returned while the change
  // stays in memory.
  // A change returns once a save that includes it has finished; changes
  // made on several threads while one save runs share the next save
  // (group_commit.h). Thread-safe; reads never wait for a file write.
  util::Status record(const std::string& hash, const std::string& peerID,
                      const std::string& leaseID);
  util::Status forget(const std::string& hash, const std::string& peerID);
  // (lease ID, found)
  std::pair<std::string, bool> leaseFor(const std::string& hash, const std::string& peerID) const;
  std::vector<std::string> allLeaseIDs() const;
  // The billed (hash, peer) pairs of one chunk, and of every chunk.
  std::vector<BillingPair> pairsFor(const std::string& hash) const;
  std::vector<BillingPair> allPairs() const;
  // Removes every key holding leaseID and answers the (hash, peer) pairs of
  // the keys that split; saves only when something was removed. The pairs
  // come back together with the save's result.
  std::pair<std::vector<BillingPair>, util::Status> forgetByLeaseID(const std::string& leaseID);

 private:
  // Saves the table (caller holds mu_ through `lock`); changes that arrive
  // during a save are written together by the next one.
  util::Status save(std::unique_lock<std::mutex>& lock);

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> leases_;  // guarded by mu_: billing key -> lease ID
  groupCommit commit_;                         // guarded by mu_
};

// A missing file gives an empty state; an unreadable or unparsable one is an
// error (the client then starts empty).
util::Result<std::unique_ptr<billingState>> loadBillingState(const std::filesystem::path& path);

}  // namespace lodestash::client
