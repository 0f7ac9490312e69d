// Who stored each block: block name -> the storing peer's ID (base58 text).
// Only that peer may delete the block over the network. Kept in
// "<provided folder>.owners.json", rewritten whole after every change.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lodestash::provider {

class ownerStore {
 public:
  ownerStore(std::filesystem::path path, std::map<std::string, std::string> owners)
      : path_(std::move(path)), owners_(std::move(owners)) {}

  std::optional<std::string> get(const std::string& hash) const;
  // Both save the whole file; a failed save is returned and the change stays
  // in memory (the next successful save writes it).
  util::Status set(const std::string& hash, const std::string& peerID);
  util::Status del(const std::string& hash);

  const std::filesystem::path& path() const { return path_; }

 private:
  util::Status saveLocked();

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> owners_;  // guarded by mu_
};

// The owner file of a provider store: its folder path, cleaned, + ".owners.json".
std::filesystem::path OwnersPathFor(const std::filesystem::path& storeDir);

// Reads the owner file. A missing file gives an empty table; a file that
// cannot be read or parsed is an error (the provider then starts empty with
// the same path, so the next change overwrites it).
util::Result<std::map<std::string, std::string>> loadOwners(const std::filesystem::path& path);

}  // namespace lodestash::provider
