// The status of each stored file: replica counts against the targets, the
// local copy, running downloads, deletions and uploads.
#include <algorithm>

#include "client/client.h"

namespace lodestash::client {

FileStatus Client::fileStatus(const FileManifest& man) { return fileStatus(man, nullptr); }

// Folds the chunks into one answer by taking the minimum of each tier, starting from the targets
// so that surplus holders never lift the result. With replicas_ = 2 and chunks held by (1
// official, 3 p2p) and (1, 1), official stays 1, p2p goes 2, 2, 1, and MinReplicas is 2.
FileStatus Client::fileStatus(const FileManifest& man,
                              const std::unordered_set<std::string>* cached) {
  int64_t official = kOfficialReplicaTarget;
  int64_t p2p = replicas_;
  bool noCapacity = false;
  for (const auto& hash : man.ChunkHashes) {
    auto peers = repl_->snapshotOf(hash);
    int64_t offCount = 0, p2pCount = 0;
    for (const auto& [_, t] : peers) {
      if (t == kTierOfficial) ++offCount;
      if (t == kTierP2P) ++p2pCount;
    }
    // The mark counts only while the chunk's total is short. With replicas_ = 2, three p2p holders
    // and no official one make 3, so the mark is ignored.
    if (offCount + p2pCount < replicas_ + 1 && hasNoCapacity(hash)) noCapacity = true;
    official = std::min(official, offCount);
    p2p = std::min(p2p, p2pCount);
  }
  // True for a file without chunks, as nothing is missing.
  bool local = std::all_of(
      man.ChunkHashes.begin(), man.ChunkHashes.end(),
      [&](const std::string& h) { return cached ? cached->count(h) > 0 : localCache_->Has(h); });

  FileStatus s;
  s.Path = man.Path;
  s.Size = man.Size;
  s.Chunks = static_cast<int64_t>(man.ChunkHashes.size());
  s.ReplicasTarget = replicas_ + 1;
  s.MinReplicas = official + p2p;
  s.FullyReplicated = p2p >= replicas_ && official > 0;
  s.P2PReplicas = p2p;
  s.P2PTarget = replicas_;
  s.OfficialReplicas = official;
  s.OfficialTarget = kOfficialReplicaTarget;
  s.Local = local;
  s.NoCapacityAvailable = noCapacity;
  s.InsufficientBalance = !s.FullyReplicated && hasInsufficientBalance();
  auto d = downloadProgressFor(man.Path);
  s.Downloading = d.inProgress;
  s.DownloadedChunks = d.fetched;
  s.DownloadTotalChunks = d.total;
  return s;
}

util::Result<std::vector<FileStatus>> Client::Statuses() {
  LS_TRY(auto list, listManifests());
  // One listing of the cache answers every file's "local" at once, where a
  // lookup per chunk would cost a file system call each.
  std::optional<std::unordered_set<std::string>> cached;
  // If the cache cannot be listed, cached stays empty and fileStatus falls back to one lookup per
  // chunk.
  if (auto names = localCache_->List()) cached.emplace(names->begin(), names->end());
  std::vector<FileStatus> out;
  out.reserve(list.size());
  // Holds positions in out rather than pointers, which a growing vector would invalidate.
  std::map<std::string, size_t> at;
  for (const auto& man : list) {
    FileStatus s = fileStatus(*man, cached ? &*cached : nullptr);
    if (deleting_.has(man->Path)) s.PendingOp = "deleting";
    at[man->Path] = out.size();
    out.push_back(std::move(s));
  }
  // Comes before the uploads so that a running upload, with its real chunk counts, has the last
  // word on a path.
  mergeSyncPending(out, at);
  std::lock_guard lock(uploadMu_);
  for (const auto& [rel, up] : uploads_) {
    auto snap = up->snapshot(rel);
    if (snap.Phase != kPhaseUploading) continue;
    FileStatus s;
    s.Path = rel;
    s.PendingOp = "uploading";
    s.PendingDoneChunks = snap.DoneChunks;
    s.PendingTotalChunks = snap.TotalChunks;
    if (auto it = at.find(rel); it != at.end()) {
      // Replaces the entry as a whole: size, replica counts and any "deleting" give way to the
      // upload's few fields.
      out[it->second] = std::move(s);
    } else {
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::pair<UploadProgress, bool> Client::CurrentUploadProgress() {
  std::lock_guard lock(uploadMu_);
  // The second member tells an idle box from an upload that has just begun with nothing done.
  if (uploads_.empty()) return {UploadProgress{}, false};
  // Takes the first entry of the container, whatever its phase; the references are valid only
  // under uploadMu_.
  const auto& [rel, up] = *uploads_.begin();
  return {up->snapshot(rel), true};
}

}  // namespace lodestash::client
