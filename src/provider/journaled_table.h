// journaledTable: a state file that is a whole table, kept current at O(1)
// cost per change. The table file (the format readers know) is written only
// now and then; every change in between is one line appended to a journal
// beside it, "<table file>.journal-<generation>". Loading reads the table and
// then every journal in generation order. When a journal has outgrown the
// table, a background thread rotates to a new journal, writes the table as
// of the rotation and removes the journals it covers.
//
// The owner keeps the table in memory, behind its own mutex, and:
//   - at start: Load, then Start with the folded table's text;
//   - per change: change the table and call AppendLocked, both under its
//     mutex (so journal lines follow the order of the changes), then, after
//     releasing the mutex, Sync before acknowledging the change;
//   - supplies the Snapshot callback, which the compaction thread calls: it
//     takes the owner's mutex, calls RotateLocked under it, copies the table,
//     releases the mutex and returns the table file's text.
// Lock order: the owner's mutex before this object's.
//
// Durability and crashes. A change is on disk once Sync returns. A crash can
// lose only changes whose Sync had not returned: their line may be missing
// or cut short, and Load skips a line that does not parse (only the last
// line of a journal can be cut short). The table file is only ever replaced
// whole (written aside, synced, renamed), and a journal is removed only once
// a table that covers it is on disk. Replaying a journal over a table that
// already holds its changes gives that same table (each line sets or
// removes one entry; the last line about an entry wins), so every mix of
// files a crash can leave loads to the state of the last synced change.
//
// Thread-safe as described; the owner must outlive this object's background
// thread, which the destructor waits for (declare it as the owner's last
// member).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/error.h"
#include "util/log.h"
#include "util/sync_group.h"
#include "util/thread_annotations.h"

namespace lodestash::provider {

class journaledTable {
 public:
  using Snapshot = std::function<util::Result<std::string>()>;

  // A compaction starts once the current journal has more lines than the
  // table has entries, and at least minCompactLines.
  journaledTable(std::filesystem::path tablePath, Snapshot snapshot, util::Log log,
                 size_t minCompactLines = 1024);
  ~journaledTable();
  journaledTable(const journaledTable&) = delete;
  journaledTable& operator=(const journaledTable&) = delete;

  // Reads the table file (onTable gets its text, empty when the file is
  // missing) and then each journal line in order. A read error of the table
  // is returned; unreadable journal lines are skipped, unreadable journals
  // reported as errors.
  static util::Status Load(const std::filesystem::path& tablePath,
                           const std::function<util::Status(std::string_view)>& onTable,
                           const std::function<void(std::string_view)>& onLine);

  // Writes tableText as the table file, removes the journals it folds in and
  // opens an empty journal. Call once, before any other call.
  util::Status Start(std::string_view tableText);

  // Appends one change (a line without '\n'). Call under the owner's mutex;
  // tableEntries is the table's size after the change.
  util::Status AppendLocked(std::string_view line, size_t tableEntries);

  // Returns once every line appended before the call is on disk; concurrent
  // callers share syncs. Call without the owner's mutex.
  util::Status Sync();

  // Starts the next journal (the current one synced first). Call from the
  // Snapshot callback, under the owner's mutex.
  util::Status RotateLocked();

  // Compactions finished so far (tests, benchmarks).
  uint64_t Compactions() const;

 private:
  struct journalFile;
  std::filesystem::path journalPath(uint64_t gen) const;
  util::Status openJournalLocked(uint64_t gen) REQUIRES(mu_);
  void compact();

  const std::filesystem::path tablePath_;
  const Snapshot snapshot_;
  const util::Log log_;
  const size_t minCompactLines_;
  util::SyncGroup sync_;

  mutable std::mutex mu_;
  std::shared_ptr<journalFile> journal_ GUARDED_BY(mu_);
  uint64_t gen_ GUARDED_BY(mu_) = 0;      // generation of journal_
  uint64_t lines_ GUARDED_BY(mu_) = 0;    // lines in journal_
  uint64_t covered_ GUARDED_BY(mu_) = 0;  // last generation the next table written covers
  bool broken_ GUARDED_BY(mu_) = false;   // journal_ may end in a cut line
  bool compacting_ GUARDED_BY(mu_) = false;
  uint64_t compactions_ GUARDED_BY(mu_) = 0;
  std::thread compactor_;  // started and joined under mu_ only
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace lodestash::provider
