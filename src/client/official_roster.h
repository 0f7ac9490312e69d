// The center's list of official nodes as the client last fetched it, keyed by
// each node's signing public key text. Replaced whole on every refresh; empty
// until the first one (and for good on a box without a center).
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "centerapi/types.h"
#include "util/thread_annotations.h"

namespace lodestash::client {

inline constexpr std::string_view kTierOfficial = "official";
inline constexpr std::string_view kTierP2P = "p2p";

class officialRoster {
 public:
  // Builds a new table from `nodes` (a later entry with the same pubkey
  // wins) and swaps it in.
  void set(const std::vector<centerapi::OfficialNodeInfo>& nodes);
  // "official" when pubHex is a key of the table, else "p2p".
  std::string_view tierOf(const std::string& pubHex) const;
  size_t count() const;
  // A copy of the entries, in no promised order.
  std::vector<centerapi::OfficialNodeInfo> all() const;
  // The non-empty peer ID texts of the entries.
  std::set<std::string> peerIDs() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, centerapi::OfficialNodeInfo> nodes_ GUARDED_BY(mu_);
};

}  // namespace lodestash::client
