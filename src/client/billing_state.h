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
  util::Status record(const std::string& hash, const std::string& peerID,
                      const std::string& leaseID);
  util::Status forget(const std::string& hash, const std::string& peerID);
  // (lease ID, found)
  std::pair<std::string, bool> leaseFor(const std::string& hash, const std::string& peerID) const;
  std::vector<std::string> allLeaseIDs() const;
  // Removes every key holding leaseID and answers the (hash, peer) pairs of
  // the keys that split; saves only when something was removed. The pairs
  // come back together with the save's result.
  std::pair<std::vector<BillingPair>, util::Status> forgetByLeaseID(const std::string& leaseID);

 private:
  util::Status save();  // caller holds mu_

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> leases_;  // guarded by mu_: billing key -> lease ID
};

// A missing file gives an empty state; an unreadable or unparsable one is an
// error (the client then starts empty).
util::Result<std::unique_ptr<billingState>> loadBillingState(const std::filesystem::path& path);

}  // namespace lodestash::client
