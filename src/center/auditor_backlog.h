// The auditor's memory of repairs still to do: the failed leases whose lost
// replica has not been replaced yet because no verified holder of the chunk
// could be found (or the service stopped in the middle of the repair). Each
// entry is kept in a small state file so that a restart resumes the work.
//
// File (JSON, replaced atomically on every change, mode 0600):
//   {"repairs":[{"lease_id":"L7","since":"<RFC 3339>","attempts":2}, ...]}
// in the order the entries were added. A file that cannot be read or parsed
// is reported by Load and the backlog starts empty; it is replaced at the
// next change.
//
// Bounded: at most kMaxEntries entries; Add refuses more. Not thread-safe: the
// auditor's one task owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "center/ledger_records.h"
#include "util/error.h"

namespace lodestash::center {

inline const util::Error ErrRepairBacklogFull = util::Error::New("repair backlog is full");

class RepairBacklog {
 public:
  static constexpr size_t kMaxEntries = 10000;
  // The largest state file read back (about 80 bytes per entry).
  static constexpr size_t kMaxFileBytes = 4 << 20;

  struct Entry {
    std::string lease_id;  // the failed lease whose replica is to be replaced
    Time since;            // when the lease was closed as failed
    int64_t attempts = 0;  // repairs tried so far
  };

  // path empty: the backlog lives in memory only.
  explicit RepairBacklog(std::filesystem::path path) : path_(std::move(path)) {}

  // Reads the file; a missing file is an empty backlog. Errors:
  // "read repair backlog: %w", "parse repair backlog: %w" (the backlog is
  // then empty).
  util::Status Load();

  // Adds the lease (a lease already present keeps its entry) and saves.
  // ErrRepairBacklogFull when the lease could not be remembered; a failed
  // save is returned as it is (the entry then stays in memory only).
  util::Status Add(const std::string& leaseID, Time since);
  // Records one more attempt; saves.
  util::Status Attempted(const std::string& leaseID);
  // Forgets the lease; saves when it was present.
  util::Status Remove(const std::string& leaseID);

  bool Contains(const std::string& leaseID) const;
  // Up to n entries, fewest attempts first, then in the order added.
  std::vector<Entry> Next(size_t n) const;
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  util::Status save() const;

  std::filesystem::path path_;
  std::vector<Entry> entries_;
};

}  // namespace lodestash::center
