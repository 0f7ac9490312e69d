// The ledger's LMDB store: one file, six named buckets, a persistent sequence
// counter per bucket, concurrent snapshot readers, and group commit: updates
// from many threads are gathered by one writer thread, run one after the
// other (each in its own nested transaction) and made durable by one commit,
// and no update returns before its changes are on disk.
//
// Durability. A commit writes the new pages, syncs them, and only then
// writes the meta page that makes them current (LMDB's two meta pages keep
// the previous state intact until then). The meta page's own sync is not
// done inside the commit: a second thread syncs the file after each commit
// while the writer already runs the next batch, and the next commit's page
// sync covers it as well. An update is answered only after such a sync, so
// a crash, power loss included, loses only updates that were not answered,
// and never leaves a store that does not open: the file holds either the
// last synced meta page or the one before it, each pointing at synced pages.
// Readers (View) may see a batch up to one sync before its callers are
// answered.
#pragma once

#include <lmdb.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/thread_annotations.h"

namespace lodestash::center {

using util::Error;
using util::Result;
using util::Status;

// The six buckets, in creation order.
enum class Bucket { kAccounts, kLeases, kSystem, kTokenRequests, kReleases, kTickets };
inline constexpr int kBucketCount = 6;
std::string_view BucketName(Bucket b);

// The payload of errors that come from LMDB itself (mdb return codes).
struct MdbCode {
  int code;
};

// Base name of the store file in the data directory, and the default map
// size (address space reserved; the file only grows as pages are written).
inline constexpr std::string_view kLedgerFileName = "ledger.mdb";
inline constexpr uint64_t kDefaultMapSize = uint64_t{16} << 30;

// How many updates one commit carries at most; further ones wait for the
// next commit.
inline constexpr size_t kMaxBatch = 256;

// Counters of the group commit (monotonic, except `waiting`).
struct StoreStats {
  uint64_t commits = 0;  // commits of batches
  uint64_t syncs = 0;    // syncs of the meta page by the second thread
  uint64_t updates = 0;  // updates answered, failed ones included
  uint64_t waiting = 0;  // updates queued and not yet taken by the writer
};

// How much of the store's map the file uses: the highest page ever written
// (pages freed since are reused before the file grows, so this is what
// decides when writes start failing with "map full").
struct StoreUsage {
  uint64_t usedBytes = 0;
  uint64_t mapBytes = 0;
};

// Test hooks; production code leaves them empty.
struct StoreOptions {
  // The map size OpenLedger asks for (0: kDefaultMapSize), to fill a store
  // quickly.
  uint64_t mapSize = 0;
  // Called on the writer thread after every update of a batch has run and
  // before the batch is committed, with the number of updates in it.
  std::function<void(size_t batchSize)> beforeCommit;
  // Called on the sync thread before each sync that answers updates.
  std::function<void()> beforeSync;
};

class Store;

// A read-only snapshot. Valid only inside the View/Update callback that
// received it, on that callback's thread.
class ReadTxn {
 public:
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;

  // The value under key, or nullopt when the bucket has none.
  Result<std::optional<std::string>> Get(Bucket b, std::string_view key) const;

  // Calls fn for every record of the bucket in byte order of the keys. fn
  // returns false to stop early; an error from fn stops and is returned.
  using Visitor = std::function<Result<bool>(std::string_view key, std::string_view value)>;
  Status ForEach(Bucket b, const Visitor& fn) const;

 protected:
  friend class Store;
  ReadTxn(const Store* store, MDB_txn* txn) : store_(store), txn_(txn) {}
  const Store* store_;
  MDB_txn* txn_;
};

// A write transaction (nested inside the batch's transaction). Nothing it
// writes is visible to others until its batch commits.
class WriteTxn : public ReadTxn {
 public:
  Status Put(Bucket b, std::string_view key, std::string_view value);
  // Removes the key; a missing key is no error.
  Status Delete(Bucket b, std::string_view key);

  // Next number of the bucket's persistent counter: 1 first, then 2, 3, ...
  // Numbers are never handed out twice once the transaction commits.
  Result<uint64_t> NextSequence(Bucket b);

 private:
  friend class Store;
  WriteTxn(const Store* store, MDB_txn* txn) : ReadTxn(store, txn) {}
};

class Store {
 public:
  // Opens or creates <dataDir>/ledger.mdb (mode 0600). Takes an exclusive lock
  // on the file first: a second process opening the same store blocks here
  // until the first one closes it or exits (opening it twice in one process
  // blocks for ever). Creates missing buckets in their order.
  static Result<std::unique_ptr<Store>> Open(const std::string& dataDir,
                                             uint64_t mapSize = kDefaultMapSize,
                                             StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn in a write transaction of its own and returns once the outcome
  // is final: fn's changes are durable on disk when it returns success, and
  // none of them is kept when fn or the commit fails (fn's error, or the
  // commit's, is returned).
  //
  // Updates from several threads are served by one writer thread in the
  // order they arrive: those that arrive while a commit is being synced are
  // run one after the other, each nested in the batch's transaction (so a
  // failing fn rolls back only its own changes and each fn sees the changes
  // of those before it, exactly as if they had run alone in that order), and
  // the batch is committed and synced once. Should the batch's commit fail,
  // each of its updates is run again alone in its own transaction, so fn may
  // be called more than once: it must overwrite its outputs rather than
  // accumulate into them. fn runs on the writer thread and must not call
  // Update (that answers an error) or wait for another caller of Update.
  //
  // Thread-safe. After Close it answers "ledger store is closed"; after a
  // failed sync every update answers that sync's error (the store must be
  // reopened: what the disk kept is then unknown).
  Status Update(const std::function<Status(WriteTxn&)>& fn);

  // Runs fn in one read transaction (a consistent snapshot of the last
  // commit; never blocks on writers). Thread-safe.
  Status View(const std::function<Status(ReadTxn&)>& fn) const;

  // Runs the updates already queued, stops the writer thread, closes the
  // environment and releases the file lock. Idempotent; no View may be
  // running, and no Update may start once Close has begun.
  void Close();

  StoreStats Stats() const;
  // The map's use (see StoreUsage); "ledger store is closed" after Close.
  // Like View, it must not run once Close has begun.
  Result<StoreUsage> Usage() const;

  const std::string& Path() const { return path_; }

 private:
  friend class ReadTxn;
  friend class WriteTxn;
  struct pendingUpdate;
  Store() = default;

  // An answered batch whose answers wait until the commit `txnid` is synced.
  struct unsyncedBatch {
    uint64_t txnid;
    std::vector<pendingUpdate*> updates;
    std::vector<Status> results;
  };

  // The writer thread (ledger_store_commit.cpp): takes what is queued, runs
  // it as one batch, hands the answers to the sync thread, repeats.
  void writerLoop();
  void runBatch(std::vector<pendingUpdate*> batch);
  // One update in its own top-level transaction (used when a batch cannot be
  // committed as a whole).
  Status runAlone(const std::function<Status(WriteTxn&)>& fn);
  // The sync thread: syncs the file after commits and answers the batches
  // the sync made durable.
  void syncLoop();
  // Answers every unsynced batch up to durable_. Needs mu_.
  void answerDurableLocked() REQUIRES(mu_);

  std::string path_;
  int lockFd_ = -1;
  MDB_env* env_ = nullptr;
  std::array<MDB_dbi, kBucketCount> dbi_{};
  MDB_dbi meta_ = 0;  // per-bucket sequence counters
  StoreOptions options_;

  mutable std::mutex mu_;
  std::condition_variable queued_;    // signalled when queue_ gains an update or closing_ is set
  std::condition_variable unsynced_;  // signalled when batches_ grows or the writer ends
  std::deque<pendingUpdate*> queue_ GUARDED_BY(mu_);
  std::deque<unsyncedBatch> batches_ GUARDED_BY(mu_);
  uint64_t committed_ GUARDED_BY(mu_) = 0;       // ID of the last commit
  uint64_t durable_ GUARDED_BY(mu_) = 0;         // ID of the last commit known synced
  std::optional<Error> failed_ GUARDED_BY(mu_);  // a failed sync
  bool closing_ GUARDED_BY(mu_) = false;
  bool writerDone_ GUARDED_BY(mu_) = false;
  StoreStats stats_ GUARDED_BY(mu_);
  std::thread writer_;
  std::thread syncer_;
};

// An Error from an LMDB return code: "<context>: <mdb_strerror>".
Error MdbError(std::string_view context, int rc);

}  // namespace lodestash::center
