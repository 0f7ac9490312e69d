// BlockStore: content-addressed blocks kept as plain files in one flat
// directory, with a capacity account and short-lived reservations of room for
// blocks that a requester has announced but not yet sent. Used as the
// provider store and as the local chunk cache; it never looks inside blocks.
//
// Thread-safe. One mutex guards the accounts and the reservation table but is
// never held across disk waits: Puts of different names write and sync their
// files side by side. Readers (Has, Get, Info, List) take no lock; they never
// see a half-written block, because a block appears only by rename.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"
#include "util/sync_group.h"
#include "util/thread_annotations.h"

namespace lodestash::storage {

inline const util::Error ErrNotFound = util::Error::New("block not found");
inline const util::Error ErrCapacityExceeded = util::Error::New("capacity exceeded");
inline const util::Error ErrTooManyReservations = util::Error::New("too many reservations");

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// How long a reservation holds its room.
inline constexpr std::chrono::seconds kReservationHold{60};

struct BlockInfo {
  int64_t size = 0;
  TimePoint modTime;  // the local cache reads this as the time a chunk was cached
};

struct StoreUsage {
  int64_t used = 0;
  int64_t capacityBytes = 0;  // negative: unlimited
};

// Bounds on live reservations, so that no requester can hold the table or
// the capacity for itself. 0 means no bound.
struct ReservationLimits {
  size_t perHolder = 0;        // reservations one holder keeps at once
  int64_t bytesPerHolder = 0;  // their bytes
  size_t total = 0;            // reservations of all holders together
};

// True for a valid block name: 64 characters of 0-9 and a-f.
bool IsValidBlockName(std::string_view name);

class BlockStore {
 public:
  // Creates dir (and missing parents, mode 0700) and counts the sizes of the
  // files already there, leftover temporary files included. A negative
  // capacity means unlimited; 0 means nothing of positive size fits.
  static util::Result<std::unique_ptr<BlockStore>> Open(const std::filesystem::path& dir,
                                                        int64_t capacity);

  const std::filesystem::path& Dir() const { return dir_; }

  // True when an entry of that name exists in the directory. No lock.
  bool Has(std::string_view name) const;

  // Stores data under name unless the name is already present. A live
  // reservation for the name at least as large as data is consumed instead
  // of testing capacity. The file appears only by rename, complete, and Put
  // returns success only once the block is durable (its data and its name
  // synced to disk). Puts of different names write and sync at the same
  // time, and share the folder syncs; a Put or Delete of a name that a Put
  // is writing waits for that Put's outcome.
  util::Status Put(std::string_view name, ByteView data);

  // Holds size bytes for name until now + 60 s, replacing any earlier
  // reservation for it, and answers the expiry. A name already stored
  // answers now + 60 s without holding anything. holder names the requester
  // (a peer ID) for the limits of SetReservationLimits; beyond them the
  // answer is ErrTooManyReservations and nothing changes. An empty holder
  // counts only toward the total.
  util::Result<TimePoint> Reserve(std::string_view name, int64_t size, TimePoint now,
                                  std::string_view holder = {});

  // Bounds later Reserve calls; reservations already held stay.
  void SetReservationLimits(ReservationLimits limits);

  // Total reserved bytes after dropping reservations that expired before now.
  int64_t Reserved(TimePoint now);

  // The block's bytes; ErrNotFound when absent. No lock.
  util::Result<Bytes> Get(std::string_view name) const;

  // Size and modification time of the block file; ErrNotFound when absent.
  util::Result<BlockInfo> Info(std::string_view name) const;

  // Removes the block; a missing block is not an error. Waits for a Put of
  // the same name in progress.
  util::Status Delete(std::string_view name);

  // Bytes held and the capacity; reservations are not included.
  StoreUsage Usage();

  // Changes the capacity for later Put and Reserve calls; never removes blocks.
  void SetCapacity(int64_t capacity);

  // Names of the stored blocks in ascending byte order (no directories and
  // no ".tmp" files). No lock.
  util::Result<std::vector<std::string>> List() const;

 private:
  using expiryIndex = std::multimap<TimePoint, std::string>;
  struct reservation {
    int64_t bytes = 0;
    TimePoint expiresAt;
    std::string holder;
    expiryIndex::iterator byExpiry;  // this reservation's entry in byExpiry_
  };
  struct holderUse {
    size_t count = 0;
    int64_t bytes = 0;
  };

  BlockStore(std::filesystem::path dir, int64_t capacity);
  std::filesystem::path blockPath(std::string_view name) const;
  // Drops reservations whose expiry is strictly before now.
  void purgeExpiredLocked(TimePoint now) REQUIRES(mu_);
  // Removes one reservation and its share of every account.
  void dropReservationLocked(std::unordered_map<std::string, reservation>::iterator it)
      REQUIRES(mu_);
  // True when used + reserved + extra would go past the capacity.
  bool exceedsLocked(int64_t reserved, int64_t extra) const REQUIRES(mu_);
  // Waits until no Put writes name.
  void waitIdleLocked(std::unique_lock<std::mutex>& lock, const std::string& name) REQUIRES(mu_);
  // Writes, syncs and renames the block file and syncs the folder (no lock
  // held). *placed tells whether the file is in place under its name, which
  // it can be even when the folder sync failed.
  util::Status writeBlock(std::string_view name, ByteView data, bool* placed);

  const std::filesystem::path dir_;
  // Folder syncs shared by concurrent Puts: one sync makes every rename done
  // before it durable.
  util::SyncGroup dirSync_;

  std::mutex mu_;
  std::condition_variable idle_;  // signalled when a name leaves writing_
  int64_t capacityBytes_ GUARDED_BY(mu_);
  int64_t used_ GUARDED_BY(mu_) = 0;  // includes the blocks being written
  int64_t reserved_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, reservation> reservations_ GUARDED_BY(mu_);
  expiryIndex byExpiry_ GUARDED_BY(mu_);  // names by expiry, so a purge never walks live ones
  std::unordered_map<std::string, holderUse> holders_ GUARDED_BY(mu_);
  ReservationLimits limits_ GUARDED_BY(mu_);
  std::unordered_set<std::string> writing_ GUARDED_BY(mu_);  // names a Put is writing
};

}  // namespace lodestash::storage
