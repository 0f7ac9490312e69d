// The ledger's LMDB store: one file, six named buckets, a persistent sequence
// counter per bucket, one writer at a time, concurrent snapshot readers, and
// every write transaction synced to disk before it returns.
#pragma once

#include <lmdb.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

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

// A write transaction. Nothing it writes is visible to others until the
// Update callback returns success and the commit (with fsync) completes.
class WriteTxn : public ReadTxn {
 public:
  Status Put(Bucket b, std::string_view key, std::string_view value);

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
                                             uint64_t mapSize = kDefaultMapSize);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn in one write transaction: committed durably when fn succeeds,
  // rolled back entirely when fn or the commit fails. Write transactions run
  // one at a time (LMDB's writer lock); a second Update waits for the first.
  Status Update(const std::function<Status(WriteTxn&)>& fn);

  // Runs fn in one read transaction (a consistent snapshot; never blocks on
  // writers).
  Status View(const std::function<Status(ReadTxn&)>& fn) const;

  // Closes the environment and releases the file lock. Idempotent; no
  // transaction may be running.
  void Close();

  const std::string& Path() const { return path_; }

 private:
  friend class ReadTxn;
  friend class WriteTxn;
  Store() = default;

  std::string path_;
  int lockFd_ = -1;
  MDB_env* env_ = nullptr;
  std::array<MDB_dbi, kBucketCount> dbi_{};
  MDB_dbi meta_ = 0;  // per-bucket sequence counters
};

// An Error from an LMDB return code: "<context>: <mdb_strerror>".
Error MdbError(std::string_view context, int rc);

}  // namespace lodestash::center
