// Syncing the sync folder: the walk over the whole tree, and the sync of one
// file, which uploads it again only when its size or modification second
// differ from its manifest and otherwise only tops its chunks up.
//
// Files the admission check refuses (no candidates yet, no balance) and
// files that change while they are read are remembered as pending: the
// retry loop then asks for another walk, so every file of the folder reaches
// the network without the owner touching it again, and the status shows
// them as uploads that have not started.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "client/admission_errors.h"
#include "client/sync_walk.h"
#include "client/upkeep.h"
#include "platform/folder_watcher.h"
#include "util/utf8.h"

namespace lodestash::client {

namespace {

// Closes the descriptor when the scope ends.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

util::Status Upkeep::syncAll(const util::Context& ctx) {
  core_.log("DEBUG syncAll: walk {}", core_.syncFolder.string());
  {
    std::lock_guard lock(syncPendingMu_);
    walkRefusal_.reset();
  }
  // One listing answers "is this file unchanged?" for the whole walk: it
  // serves manifests it has read before from its cache instead of reading
  // and decrypting one file per synced file. Without it, each file loads
  // its own manifest.
  std::unordered_map<std::string, ManifestPtr> known;
  auto listed = core_.manifests.List();
  if (listed) {
    for (auto& m : *listed) known.emplace(m->Path, std::move(m));
  }
  std::set<std::string> seen;
  // Folders the walk could not read: passed over, the rest synced.
  std::map<std::string, std::string> skipped;
  auto skip = [&](const walkEntry& e, const util::Error& err) {
    skipped.emplace(e.rel, err.Message());
  };
  auto st = walkTree(
      core_.syncFolder,
      [&](const walkEntry& e) -> util::Status {
        if (ctx.Done()) return *ctx.Err();
        if (e.isDir) {
          // Folders made since the watch began are watched from now on.
          if (auto w = watchFolder(e.abs); !w && e.rel != ".") skip(e, w.error());
          return util::Ok();
        }
        seen.insert(e.rel);
        util::Status fs;
        if (listed) {
          auto it = known.find(e.rel);
          fs = syncFileAgainst(ctx, e.abs, e.rel, it == known.end() ? nullptr : it->second.get());
        } else {
          fs = syncFile(ctx, e.abs, e.rel);
        }
        if (!fs) {
          core_.log("client: sync {} failed: {}", e.rel, fs.error());
        }
        return util::Ok();
      },
      skip);
  std::lock_guard lock(syncPendingMu_);
  walkRefusal_.reset();
  for (const auto& [rel, why] : skipped) {
    if (!skippedFolders_.count(rel)) {
      skipLog_("sync-skip", "client: sync folder: passing over {}: {}; will try it again", rel,
               why);
    }
  }
  for (const auto& rel : skippedFolders_) {
    if (!skipped.count(rel)) core_.log("client: sync folder: {} can be read again", rel);
  }
  skippedFolders_.clear();
  for (const auto& [rel, why] : skipped) skippedFolders_.insert(rel);
  // After a whole walk, files that are no longer in the folder wait no more;
  // those under a folder passed over may still be there.
  auto underSkipped = [&](const std::string& rel) {
    for (const auto& dir : skippedFolders_) {
      if (rel.size() > dir.size() && rel.compare(0, dir.size(), dir) == 0 && rel[dir.size()] == '/')
        return true;
    }
    return false;
  };
  if (st) {
    std::erase_if(syncPending_,
                  [&](const auto& kv) { return !seen.count(kv.first) && !underSkipped(kv.first); });
  }
  return st;
}

util::Status Upkeep::watchFolder(const std::filesystem::path& dir) {
  std::lock_guard lock(watchMu_);
  if (!watcher_) return util::Ok();
  return watcher_->Add(dir);
}

void Upkeep::setWatcher(platform::FolderWatcher* w) {
  std::lock_guard lock(watchMu_);
  watcher_ = w;
}

std::set<std::string> Upkeep::SkippedFolders() const {
  std::lock_guard lock(syncPendingMu_);
  return skippedFolders_;
}

util::Status Upkeep::syncFile(const util::Context& ctx, const std::filesystem::path& absPath,
                              const std::string& rel) {
  auto man = core_.manifests.Load(rel);
  return syncFileAgainst(ctx, absPath, rel, man ? &*man : nullptr);
}

util::Status Upkeep::syncFileAgainst(const util::Context& ctx, const std::filesystem::path& absPath,
                                     const std::string& rel, const FileManifest* stored) {
  // A name that is not UTF-8 cannot be kept: the manifest's JSON would
  // carry another name than the file's.
  if (!util::ValidUTF8(rel)) return util::Error::New("file name is not valid UTF-8");

  struct stat before {};
  if (::stat(absPath.c_str(), &before) != 0)
    return util::SysError("stat " + absPath.string(), errno);
  if (!S_ISREG(before.st_mode)) return util::Error::New("not a regular file");
  const int64_t size = before.st_size;
  const int64_t modTime = before.st_mtim.tv_sec;

  // A file that changed while it was last read is read again even when its
  // size and second look the same: a same-size write within that second is
  // exactly what the last read may have missed.
  if (stored && stored->Size == size && stored->ModTime == modTime && !isSyncPending(rel)) {
    noteSyncOutcome(rel, size, false);
    ensureManifestReplicated(ctx, *stored);
    return util::Ok();
  }

  // Once the network lacked candidates in this walk, the other changed
  // files wait for the next one instead of each asking again for a while.
  std::optional<util::Error> refused;
  {
    std::lock_guard lock(syncPendingMu_);
    refused = walkRefusal_;
  }
  if (!refused) {
    if (auto st = uploader_.checkCapacity(ctx, size, rel); !st) {
      refused = st.error();
      if (st.error().As<CapacityError>()) {
        std::lock_guard lock(syncPendingMu_);
        walkRefusal_ = st.error();
      }
    }
  }
  if (refused) {
    if (refused->As<CapacityError>() || refused->As<InsufficientBalanceError>() ||
        refused->As<AggregateCapacityError>()) {
      noteSyncOutcome(rel, size, true);
    }
    return *refused;
  }

  // O_NONBLOCK: a file swapped for a pipe after the stat must not hang the
  // sync; it is refused below.
  int fd = ::open(absPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return util::SysError("open " + absPath.string(), errno);
  fdCloser closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return util::SysError("stat " + absPath.string(), errno);
  if (!S_ISREG(opened.st_mode)) return util::Error::New("not a regular file");

  FdSource src(fd);
  LS_TRY(auto chunks, uploader_.chunkEncryptStore(ctx, rel, src));

  // The manifest describes the bytes actually read, so its size always
  // matches its chunks. The modification time is the one seen before
  // reading: when the file changed meanwhile, the next sync sees another
  // size or time and uploads it again; it is marked pending so that the
  // next retry tick brings that sync even without a folder event.
  struct stat after {};
  bool changed = chunks.bytes != size || ::fstat(fd, &after) != 0 || !sameFile(opened, after) ||
                 !sameFile(before, opened);

  FileManifest man;
  man.Path = rel;
  man.Size = chunks.bytes;
  // A file that changed while read is stored with a second before the one
  // seen, which no later write can give it, so that it is read again even
  // after a restart has forgotten that it is pending.
  man.ModTime = changed ? modTime - 1 : modTime;
  man.ChunkHashes = std::move(chunks.hashes);
  LS_TRY_STATUS(uploader_.saveManifestReplacing(man, stored));
  if (changed) {
    core_.log("client: {} changed while being read; synced {} bytes, will sync it again", rel,
              man.Size);
  }
  noteSyncOutcome(rel, size, changed);
  core_.log("client: synced {} ({} chunks)", rel, man.ChunkHashes.size());
  return util::Ok();
}

void Upkeep::noteSyncOutcome(const std::string& rel, int64_t size, bool pending) {
  std::lock_guard lock(syncPendingMu_);
  if (pending) {
    syncPending_[rel] = size;
  } else {
    syncPending_.erase(rel);
  }
}

bool Upkeep::isSyncPending(const std::string& rel) const {
  std::lock_guard lock(syncPendingMu_);
  return syncPending_.count(rel) > 0;
}

std::map<std::string, int64_t> Upkeep::SyncPending() const {
  std::lock_guard lock(syncPendingMu_);
  return syncPending_;
}

}  // namespace lodestash::client
