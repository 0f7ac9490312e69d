// Root indexes this box keeps for other boxes: one signed record per owner
// key, replaced only by a strictly newer sequence. Kept in
// "rootindex_store.json" as {"<hex key>":{"sequence":n,"payload":"<base64>",
// "signature":"<base64>"},...}, rewritten whole after every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::provider {

struct storedRootIndex {
  uint64_t Sequence = 0;
  Bytes Payload;
  Bytes Signature;
};

// Returned by put when the held record's sequence is not lower.
inline const util::Error ErrSequenceNotNewer =
    util::Error::New("sequence not newer than existing record");

class rootIndexStore {
 public:
  rootIndexStore(std::filesystem::path path, std::map<std::string, storedRootIndex> entries)
      : path_(std::move(path)), entries_(std::move(entries)) {}

  // keyHex: the owner's public key in lowercase hex.
  std::optional<storedRootIndex> get(const std::string& keyHex) const;
  // ErrSequenceNotNewer without any change; otherwise the record replaces
  // the old one in memory and the file is saved. A save error is returned,
  // the record staying in memory (served, and written by the next save).
  util::Status put(const std::string& keyHex, storedRootIndex rec);

 private:
  util::Status saveLocked();

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::map<std::string, storedRootIndex> entries_;  // guarded by mu_
};

// A missing file gives an empty table; an unreadable or unparsable one is
// an error (the provider then starts empty with the same path).
util::Result<std::map<std::string, storedRootIndex>> loadRootIndexes(const std::filesystem::path& path);

}  // namespace lodestash::provider
