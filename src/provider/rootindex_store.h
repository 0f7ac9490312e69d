// Root indexes this box keeps for other boxes: one signed record per owner
// key, replaced only by a strictly newer sequence. Kept in
// "rootindex_store.json" as {"<hex key>":{"sequence":n,"payload":"<base64>",
// "signature":"<base64>"},...} in ascending key order, plus the records put
// since that file was last written in journals beside it
// (journaled_table.h), one line per put:
// {"put":"<hex key>","sequence":n,"payload":"<base64>","signature":"<base64>"}.
// A put costs its own record's bytes whatever the table holds.
//
// Peers choose what they send, so the table is bounded: in records and bytes
// per storing peer (records loaded from disk count toward the totals only),
// and in records and bytes in total. A put beyond a bound is refused with
// ErrRootIndexLimit and changes nothing.
//
// A crash loses only puts that were not yet answered (see journaled_table.h).
//
// Thread-safe. Records are immutable once stored and shared with readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "provider/journaled_table.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace lodestash::provider {

struct storedRootIndex {
  uint64_t Sequence = 0;
  Bytes Payload;
  Bytes Signature;
};

// Returned by put when the held record's sequence is not lower.
inline const util::Error ErrSequenceNotNewer =
    util::Error::New("sequence not newer than existing record");
// Returned by put when a bound of RootIndexLimits would be passed.
inline const util::Error ErrRootIndexLimit = util::Error::New("root index limit reached");

// 0 means no bound. A record's size is its key, payload and signature.
struct RootIndexLimits {
  size_t perPeer = 0;
  uint64_t bytesPerPeer = 0;
  size_t total = 0;
  uint64_t totalBytes = 0;
};

class rootIndexStore {
 public:
  // Reads the file and its journals and writes the folded table back. With
  // fresh set, starts empty instead (replacing a file that could not be
  // read). Errors: a file that cannot be read or parsed (unless fresh), or
  // the folded table cannot be written.
  static util::Result<std::unique_ptr<rootIndexStore>> Open(const std::filesystem::path& path,
                                                            RootIndexLimits limits, util::Log log,
                                                            bool fresh = false);

  // keyHex: the owner's public key in lowercase hex.
  std::shared_ptr<const storedRootIndex> get(const std::string& keyHex) const;

  // Keeps rec for keyHex, stored by peer. ErrSequenceNotNewer or
  // ErrRootIndexLimit without any change; otherwise returns once the record
  // is on disk (a write error is returned and the record not kept).
  util::Status put(const std::string& keyHex, storedRootIndex rec, const std::string& peer);

  size_t size() const;
  uint64_t bytes() const;

 private:
  struct entry {
    std::shared_ptr<const storedRootIndex> rec;
    std::string peer;  // who stored it in this run; empty when loaded from disk
    uint64_t size = 0;
  };
  struct use {
    size_t count = 0;
    uint64_t bytes = 0;
  };
  rootIndexStore(std::filesystem::path path, RootIndexLimits limits, util::Log log);
  void addLocked(const std::string& keyHex, entry e) REQUIRES(mu_);
  void removeLocked(std::map<std::string, entry>::iterator it) REQUIRES(mu_);
  // The table file's text; with rotate, for a compaction (journal rotated
  // under the lock first).
  util::Result<std::string> snapshot(bool rotate);

  const std::filesystem::path path_;
  const RootIndexLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, entry> entries_ GUARDED_BY(mu_);
  std::unordered_map<std::string, use> perPeer_ GUARDED_BY(mu_);
  uint64_t bytes_ GUARDED_BY(mu_) = 0;
  // Last member: its destructor waits for a compaction that reads entries_.
  std::unique_ptr<journaledTable> journal_;
};

// Reads the file and folds its journals in. A missing file gives an empty
// table; an unreadable or unparsable one is an error.
util::Result<std::map<std::string, storedRootIndex>> loadRootIndexes(
    const std::filesystem::path& path);

}  // namespace lodestash::provider
