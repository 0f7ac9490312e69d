// BlockStore: content-addressed blocks kept as plain files in one flat
// directory, with a capacity account and short-lived reservations of room for
// blocks that a requester has announced but not yet sent. Used as the
// provider store and as the local chunk cache; it never looks inside blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::storage {

inline const util::Error ErrNotFound = util::Error::New("block not found");
inline const util::Error ErrCapacityExceeded = util::Error::New("capacity exceeded");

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
  // of testing capacity. The file appears only by rename, complete.
  util::Status Put(std::string_view name, ByteView data);

  // Holds size bytes for name until now + 60 s, replacing any earlier
  // reservation for it, and answers the expiry. A name already stored
  // answers now + 60 s without holding anything.
  util::Result<TimePoint> Reserve(std::string_view name, int64_t size, TimePoint now);

  // Total reserved bytes after dropping reservations that expired before now.
  int64_t Reserved(TimePoint now);

  // The block's bytes; ErrNotFound when absent. No lock.
  util::Result<Bytes> Get(std::string_view name) const;

  // Size and modification time of the block file; ErrNotFound when absent.
  util::Result<BlockInfo> Info(std::string_view name) const;

  // Removes the block; a missing block is not an error.
  util::Status Delete(std::string_view name);

  // Bytes held and the capacity; reservations are not included.
  StoreUsage Usage();

  // Changes the capacity for later Put and Reserve calls; never removes blocks.
  void SetCapacity(int64_t capacity);

  // Names of the stored blocks in ascending byte order (no directories and
  // no ".tmp" files). No lock.
  util::Result<std::vector<std::string>> List() const;

 private:
  struct reservation {
    int64_t bytes = 0;
    TimePoint expiresAt;
  };

  BlockStore(std::filesystem::path dir, int64_t capacity);
  std::filesystem::path blockPath(std::string_view name) const;
  // Drops reservations whose expiry is strictly before now. Needs mu_.
  void purgeExpiredLocked(TimePoint now);
  // True when used + reserved + extra would go past the capacity. Needs mu_.
  bool exceedsLocked(int64_t reserved, int64_t extra) const;
  util::Status writeBlockLocked(std::string_view name, ByteView data);

  const std::filesystem::path dir_;

  std::mutex mu_;  // guards every field below; held across a Put's file write
  int64_t capacityBytes_;
  int64_t used_ = 0;
  int64_t reserved_ = 0;
  std::unordered_map<std::string, reservation> reservations_;
};

}  // namespace lodestash::storage
