// Who stored each block: block name -> the storing peer's ID (base58 text).
// Only that peer may delete the block over the network, and a later store of
// the same block by any other peer leaves the record as it is: a peer that can
// read a block must not be able to make it its own and delete it.
//
// Kept in "<provided folder>.owners.json", one JSON object
// {"<hash>":"<peer ID>",...} as it always was, plus the changes since that
// file was last written in journals beside it (journaled_table.h), one line
// per change: {"set":"<hash>","owner":"<peer ID>"} or {"del":"<hash>"}. A
// change costs one appended line whatever the number of blocks; the table
// file is rewritten in the background once the journal outgrows it.
//
// What a crash can lose: a change returns once its line is on disk, so the
// owner of every acknowledged store survives. A store that was not yet
// acknowledged can leave its block without an owner record (the provider
// writes the block first), which then cannot be deleted over the network
// until a peer stores it again and so becomes its owner; never an owner
// record without its block, and never a damaged table (see journaled_table.h).
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "provider/journaled_table.h"
#include "util/error.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace lodestash::provider {

class ownerStore {
 public:
  // Reads the owner file and its journals and writes the folded table back
  // as the owner file. With fresh set, starts from an empty table instead
  // (replacing a file that could not be read). Errors: a file that cannot
  // be read or parsed (unless fresh), or the folded table cannot be written.
  // minCompactLines: see journaledTable (tests make it small).
  static util::Result<std::unique_ptr<ownerStore>> Open(const std::filesystem::path& path,
                                                        util::Log log, bool fresh = false,
                                                        size_t minCompactLines = 1024);

  std::optional<std::string> get(const std::string& hash) const;

  // Records peerID as the owner of hash unless it has one, and answers the
  // owner now on record (peerID, or the earlier owner, unchanged). Returns
  // once a new record is on disk; a failed write is an error and a record
  // that could not be written is not kept.
  util::Result<std::string> claim(const std::string& hash, const std::string& peerID);

  // Removes the record (none: nothing happens); returns once that is on disk.
  util::Status del(const std::string& hash);

  size_t size() const;
  const std::filesystem::path& path() const { return path_; }
  // Table rewrites done in the background so far (tests, benchmarks).
  uint64_t compactions() const { return journal_->Compactions(); }

 private:
  ownerStore(std::filesystem::path path, std::map<std::string, std::string> owners, util::Log log,
             size_t minCompactLines);
  util::Result<std::string> snapshot();

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> owners_ GUARDED_BY(mu_);
  // Last member: its destructor waits for a compaction that reads owners_.
  std::unique_ptr<journaledTable> journal_;
};

// The owner file of a provider store: its folder path, cleaned, + ".owners.json".
std::filesystem::path OwnersPathFor(const std::filesystem::path& storeDir);

// Reads the owner file and folds its journals in. A missing file gives an
// empty table; a file that cannot be read or parsed is an error.
util::Result<std::map<std::string, std::string>> loadOwners(const std::filesystem::path& path);

}  // namespace lodestash::provider
