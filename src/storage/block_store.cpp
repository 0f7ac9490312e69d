/*
 * Keeps each block as one file and accounts for room in memory: used_ for bytes on disk or being
 * written, reserved_ for bytes promised. Put charges the account and marks the name in writing_
 * under the lock, writes the file with the lock released, then locks again to undo the charge if
 * no file was placed. Reserve holds room that a later Put of the same name turns into used bytes.
 * A reservation lives in the table, the expiry index and, if it has a holder, that holder's
 * totals, and these must change together.
 */
#include "storage/block_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "util/atomic_file.h"
#include "util/format.h"
#include "util/hex.h"

namespace lodestash::storage {
namespace {

// Shared by writeBlock and List. A valid block name holds no dot, so a temporary file can never be
// taken for a block.
constexpr std::string_view kTmpSuffix = ".tmp";

util::Error PathError(std::string_view op, const std::filesystem::path& p, int code) {
  return util::SysError(fmt::format("{} {}", op, p.string()), code);
}

util::Error InvalidName(std::string_view name) {
  return util::Errorf("invalid block name {}", util::Quote(name));
}

TimePoint ModTime(const struct stat& st) {
  auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return TimePoint(std::chrono::duration_cast<Clock::duration>(since));
}

// Calls fn(name, isDir, size, sizeKnown) for every entry of dir except . and ..
// Sizes are of the entry itself (symbolic links are not followed).
template <class Fn>
util::Status ForEachEntry(const std::filesystem::path& dir, bool wantSize, Fn fn) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return PathError("open", dir, errno);
  int dfd = ::dirfd(d);
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return PathError("readdirent", dir, err);
      return util::Ok();
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    struct stat st;
    bool statted = false;
    // Some filesystems leave the type unknown, so the entry itself is asked. If it vanished since
    // readdir, fn gets size 0 with sizeKnown false, and Open leaves it out of the sum.
    if (e->d_type == DT_UNKNOWN || wantSize) {
      statted = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (statted) isDir = S_ISDIR(st.st_mode);
    }
    fn(name, isDir, statted ? static_cast<int64_t>(st.st_size) : 0, statted);
  }
}

}  // namespace

bool IsValidBlockName(std::string_view name) { return util::IsLowerHex(name, 64); }

BlockStore::BlockStore(std::filesystem::path dir, int64_t capacity)
    : dir_(std::move(dir)),
      dirSync_([this] { return util::SyncDir(dir_); }),
      capacityBytes_(capacity) {}

util::Result<std::unique_ptr<BlockStore>> BlockStore::Open(const std::filesystem::path& dir,
                                                           int64_t capacity) {
  if (auto st = util::MakeDirs(dir, 0700); !st)
    return util::Error::Wrap(st.error(), "create block dir");
  std::unique_ptr<BlockStore> store(new BlockStore(dir, capacity));
  int64_t used = 0;
  auto st = ForEachEntry(dir, /*wantSize=*/true,
                         [&](std::string_view, bool isDir, int64_t size, bool sizeKnown) {
                           if (!isDir && sizeKnown) used += size;
                         });
  if (!st) return util::Error::Wrap(st.error(), "read block dir");
  // No other thread can reach the store yet; the lock meets the GUARDED_BY rule on used_.
  std::lock_guard lock(store->mu_);
  store->used_ = used;
  return store;
}

std::filesystem::path BlockStore::blockPath(std::string_view name) const {
  // Only ever called with a validated name, so it cannot leave dir_.
  return dir_ / std::string(name);
}

bool BlockStore::Has(std::string_view name) const {
  if (!IsValidBlockName(name)) return false;
  struct stat st;
  return ::lstat(blockPath(name).c_str(), &st) == 0;
}

void BlockStore::dropReservationLocked(std::unordered_map<std::string, reservation>::iterator it) {
  const reservation& r = it->second;
  reserved_ -= r.bytes;
  if (!r.holder.empty()) {
    auto h = holders_.find(r.holder);
    // The decrement happens inside this condition, so the branch below sees the count already
    // lowered. Erasing at zero keeps holders_ limited to holders with live reservations.
    if (h != holders_.end() && --h->second.count == 0) {
      holders_.erase(h);
    } else if (h != holders_.end()) {
      h->second.bytes -= r.bytes;
    }
  }
  // r refers into the table entry, so the index entry has to go first; after the next line r and
  // it are both invalid.
  byExpiry_.erase(r.byExpiry);
  reservations_.erase(it);
}

void BlockStore::purgeExpiredLocked(TimePoint now) {
  // Only the reservations at the front of the expiry index can have expired.
  while (!byExpiry_.empty() && byExpiry_.begin()->first < now) {
    // The lookup always succeeds, because every index entry is added and removed together with its
    // table entry.
    dropReservationLocked(reservations_.find(byExpiry_.begin()->second));
  }
}

bool BlockStore::exceedsLocked(int64_t reserved, int64_t extra) const {
  // Summed in 128 bits: sizes announced by peers must not wrap the account.
  __int128 total = static_cast<__int128>(used_) + reserved + extra;
  if (total > std::numeric_limits<int64_t>::max()) return true;
  // Filling the store exactly is allowed: with capacity 100, used 60 and reserved 30, an extra 10
  // fits and 11 does not.
  return capacityBytes_ >= 0 && total > capacityBytes_;
}

void BlockStore::waitIdleLocked(std::unique_lock<std::mutex>& lock, const std::string& name) {
  // The wait releases the mutex, so callers must look up table entries and files only after it
  // returns.
  idle_.wait(lock, [&] { return writing_.count(name) == 0; });
}

util::Status BlockStore::Put(std::string_view name, ByteView data) {
  if (!IsValidBlockName(name)) return InvalidName(name);
  const auto len = static_cast<int64_t>(data.size());
  const std::string key(name);
  {
    std::unique_lock lock(mu_);
    // A Put of this name in progress decides first: its file may be in
    // place before it is durable, so Has alone would answer too early.
    waitIdleLocked(lock, key);
    if (Has(name)) return util::Ok();
    purgeExpiredLocked(Clock::now());
    auto it = reservations_.find(key);
    // A reservation of 10 bytes covers a block of 8: the 10 leave reserved_ and 8 enter used_
    // below, with no capacity test even if the capacity was lowered meanwhile.
    if (it != reservations_.end() && it->second.bytes >= len) {
      dropReservationLocked(it);
    } else if (exceedsLocked(reserved_, len)) {
      return ErrCapacityExceeded;
    }
    // Counted from here on, so that Puts running side by side can never
    // overfill the store between them.
    used_ += len;
    // The temporary file's name depends only on the block name, so this mark is what keeps two
    // Puts from writing the same file at once.
    writing_.insert(key);
  }
  bool placed = false;
  util::Status st = writeBlock(name, data, &placed);
  {
    std::lock_guard lock(mu_);
    // If only the folder sync failed, the file is in place and takes up room, so its bytes stay
    // counted although Put returns an error.
    if (!placed) used_ -= len;
    writing_.erase(key);
  }
  // Waiters for different names share this condition variable; waking just one could pick a thread
  // whose name is still being written.
  idle_.notify_all();
  return st;
}

util::Status BlockStore::writeBlock(std::string_view name, ByteView data, bool* placed) {
  std::filesystem::path final = blockPath(name);
  std::filesystem::path tmp = final;
  tmp += kTmpSuffix;

  // Synced before the rename so that a block that is visible after a crash
  // is also complete: a provider may already have confirmed it.
  if (auto st = util::WriteSyncedFile(tmp, data); !st) {
    return util::Error::Wrap(st.error(), "write block");
  }
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return util::Error::Wrap(PathError("rename", tmp, err), "finalize block");
  }
  *placed = true;
  // The rename is durable only once the folder is synced; one sync serves
  // every Put that renamed before it began.
  if (auto st = dirSync_.Sync(); !st) return util::Error::Wrap(st.error(), "finalize block");
  return util::Ok();
}

util::Result<TimePoint> BlockStore::Reserve(std::string_view name, int64_t size, TimePoint now,
                                            std::string_view holder) {
  if (!IsValidBlockName(name)) return InvalidName(name);
  if (size < 0) return util::Errorf("invalid reservation size {}", size);
  TimePoint expires = now + kReservationHold;
  if (Has(name)) return expires;

  const std::string key(name), who(holder);
  std::lock_guard lock(mu_);
  // Runs before the lookup, because a purge could erase the very entry that it points to.
  purgeExpiredLocked(now);
  auto it = reservations_.find(key);
  const bool replacing = it != reservations_.end();
  // With 50 bytes reserved, 20 of them for this name, the new size is tested against the other 30.
  int64_t others = reserved_ - (replacing ? it->second.bytes : 0);
  if (exceedsLocked(others, size)) return ErrCapacityExceeded;  // the old one stays as it was

  // The limits, with the reservation this one replaces taken out.
  if (limits_.total && reservations_.size() + (replacing ? 0 : 1) > limits_.total) {
    return ErrTooManyReservations;
  }
  // Works on a copy, so a refusal leaves the holder's totals untouched. With perHolder 2 and two
  // reservations held, renewing one gives 1 + 1 and passes, while a new name gives 2 + 1 and is
  // refused. The byte sum cannot overflow: exceedsLocked has already bounded a total that includes
  // it.
  if (!who.empty()) {
    holderUse use;
    if (auto h = holders_.find(who); h != holders_.end()) use = h->second;
    if (replacing && it->second.holder == who) {
      use.count -= 1;
      use.bytes -= it->second.bytes;
    }
    if ((limits_.perHolder && use.count + 1 > limits_.perHolder) ||
        (limits_.bytesPerHolder && use.bytes + size > limits_.bytesPerHolder)) {
      return ErrTooManyReservations;
    }
  }

  // Every check has passed by now, so the old reservation is given up only when the new one is
  // certain to replace it.
  if (replacing) dropReservationLocked(it);
  // The index entry comes first because the reservation stores its iterator, which a multimap
  // keeps valid until that entry is erased.
  reservation r{size, expires, who, byExpiry_.emplace(expires, key)};
  reservations_.emplace(key, std::move(r));
  reserved_ += size;
  if (!who.empty()) {
    holderUse& use = holders_[who];
    use.count += 1;
    use.bytes += size;
  }
  return expires;
}

void BlockStore::SetReservationLimits(ReservationLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

int64_t BlockStore::Reserved(TimePoint now) {
  std::lock_guard lock(mu_);
  purgeExpiredLocked(now);
  return reserved_;
}

util::Result<Bytes> BlockStore::Get(std::string_view name) const {
  // A malformed name cannot belong to a block, so it reads as absent here and in Info, and Delete
  // treats it as already gone; Put and Reserve report it as an error.
  if (!IsValidBlockName(name)) return ErrNotFound;
  std::filesystem::path p = blockPath(name);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ErrNotFound;
    return util::Error::Wrap(PathError("open", p, errno), "read block");
  }
  Bytes out;
  struct stat st;
  // The size only preallocates the buffer; the loop below reads until end of file, whatever fstat
  // answered.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return util::Error::Wrap(PathError("read", p, e), "read block");
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

util::Result<BlockInfo> BlockStore::Info(std::string_view name) const {
  if (!IsValidBlockName(name)) return ErrNotFound;
  std::filesystem::path p = blockPath(name);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return ErrNotFound;
    return util::Error::Wrap(PathError("stat", p, errno), "stat block");
  }
  return BlockInfo{static_cast<int64_t>(st.st_size), ModTime(st)};
}

util::Status BlockStore::Delete(std::string_view name) {
  if (!IsValidBlockName(name)) return util::Ok();
  std::filesystem::path p = blockPath(name);
  std::unique_lock lock(mu_);
  // The lock is held from here through the unlink, so no Put of this name can start between
  // measuring the file and adjusting used_.
  waitIdleLocked(lock, std::string(name));
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return util::Ok();
    return util::Error::Wrap(PathError("stat", p, errno), "stat block");
  }
  if (::unlink(p.c_str()) != 0) {
    return util::Error::Wrap(PathError("remove", p, errno), "remove block");
  }
  // The file's present size may differ from what was counted for it, so the result is kept from
  // going negative.
  used_ = std::max<int64_t>(0, used_ - static_cast<int64_t>(st.st_size));
  return util::Ok();
}

StoreUsage BlockStore::Usage() {
  std::lock_guard lock(mu_);
  return StoreUsage{used_, capacityBytes_};
}

void BlockStore::SetCapacity(int64_t capacity) {
  std::lock_guard lock(mu_);
  capacityBytes_ = capacity;
}

util::Result<std::vector<std::string>> BlockStore::List() const {
  std::vector<std::string> names;
  auto st =
      ForEachEntry(dir_, /*wantSize=*/false, [&](std::string_view name, bool isDir, int64_t, bool) {
        if (isDir) return;
        size_t dot = name.rfind('.');
        if (dot != std::string_view::npos && name.substr(dot) == kTmpSuffix) return;
        names.emplace_back(name);
      });
  if (!st) return util::Error::Wrap(st.error(), "read block dir");
  // readdir gives no particular order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace lodestash::storage
