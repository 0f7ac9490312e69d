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

#include "client/client.h"
#include "client/sync_walk.h"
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

int64_t chunksOf(int64_t size) { return size / kChunkSize + (size % kChunkSize != 0); }

}  // namespace

util::Status Client::syncAll(const util::Context& ctx) {
  log_("DEBUG syncAll: walk {}", syncFolder_.string());
  {
    std::lock_guard lock(syncPendingMu_);
    walkRefusal_.reset();
  }
  std::set<std::string> seen;
  auto st = walkTree(syncFolder_, [&](const walkEntry& e) -> util::Status {
    if (ctx.Done()) return *ctx.Err();
    if (e.isDir) return util::Ok();
    seen.insert(e.rel);
    if (auto fs = syncFile(ctx, e.abs, e.rel); !fs) {
      log_("client: sync {} failed: {}", e.rel, fs.error());
    }
    return util::Ok();
  });
  std::lock_guard lock(syncPendingMu_);
  walkRefusal_.reset();
  // After a whole walk, files that are no longer in the folder wait no more.
  if (st) std::erase_if(syncPending_, [&](const auto& kv) { return !seen.count(kv.first); });
  return st;
}

util::Status Client::syncFile(const util::Context& ctx, const std::filesystem::path& absPath,
                              const std::string& rel) {
  // A name that is not UTF-8 cannot be kept: the manifest's JSON would
  // carry another name than the file's.
  if (!util::ValidUTF8(rel)) return util::Error::New("file name is not valid UTF-8");

  struct stat before {};
  if (::stat(absPath.c_str(), &before) != 0)
    return util::SysError("stat " + absPath.string(), errno);
  if (!S_ISREG(before.st_mode)) return util::Error::New("not a regular file");
  const int64_t size = before.st_size;
  const int64_t modTime = before.st_mtim.tv_sec;

  if (auto man = loadManifest(rel); man && man->Size == size && man->ModTime == modTime) {
    noteSyncOutcome(rel, size, false);
    ensureManifestReplicated(ctx, *man);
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
    if (auto st = checkCapacity(ctx, size, rel); !st) {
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
  LS_TRY(auto chunks, chunkEncryptStore(ctx, rel, src));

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
  man.ModTime = modTime;
  man.ChunkHashes = std::move(chunks.hashes);
  LS_TRY_STATUS(saveManifest(man));
  if (changed) {
    log_("client: {} changed while being read; synced {} bytes, will sync it again", rel, man.Size);
  }
  noteSyncOutcome(rel, size, changed);
  log_("client: synced {} ({} chunks)", rel, man.ChunkHashes.size());
  return util::Ok();
}

void Client::noteSyncOutcome(const std::string& rel, int64_t size, bool pending) {
  std::lock_guard lock(syncPendingMu_);
  if (pending) {
    syncPending_[rel] = size;
  } else {
    syncPending_.erase(rel);
  }
}

std::map<std::string, int64_t> Client::SyncPending() const {
  std::lock_guard lock(syncPendingMu_);
  return syncPending_;
}

void Client::mergeSyncPending(std::vector<FileStatus>& out,
                              std::map<std::string, size_t>& at) const {
  for (const auto& [rel, size] : SyncPending()) {
    if (auto it = at.find(rel); it != at.end()) {
      FileStatus& s = out[it->second];
      if (s.PendingOp.empty()) {
        s.PendingOp = "uploading";
        s.PendingTotalChunks = chunksOf(size);
      }
      continue;
    }
    FileStatus s;
    s.Path = rel;
    s.PendingOp = "uploading";
    s.PendingTotalChunks = chunksOf(size);
    at[rel] = out.size();
    out.push_back(std::move(s));
  }
}

}  // namespace lodestash::client
