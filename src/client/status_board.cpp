// The status of each stored file: replica counts against the targets, the
// local copy, running downloads, deletions and uploads.
#include "client/status_board.h"

#include <algorithm>
#include <optional>

#include "client/official_roster.h"

namespace lodestash::client {

namespace {

// Rounds up without adding to size, so it cannot overflow near the top of the range. A size of 0
// gives 0 chunks, exactly kChunkSize gives 1, and one byte more gives 2.
int64_t chunksOf(int64_t size) { return size / kChunkSize + (size % kChunkSize != 0); }

}  // namespace

StatusBoard::StatusBoard(clientCore& core, const Uploader& uploader, const Reader& reader,
                         const Upkeep& upkeep)
    : core_(core), uploader_(uploader), reader_(reader), upkeep_(upkeep) {}

FileStatus StatusBoard::fileStatus(const FileManifest& man) const {
  return fileStatus(man, nullptr);
}

// Each tier is judged by its own weakest chunk, so the two minimums may come from different
// chunks. With replicas = 2, chunks held by (1 official, 2 p2p) and (0, 1) give official 0 and p2p
// 1.
FileStatus StatusBoard::fileStatus(const FileManifest& man,
                                   const std::unordered_set<std::string>* cached) const {
  const int64_t replicas = core_.replicas;
  int64_t official = kOfficialReplicaTarget;
  int64_t p2p = replicas;
  bool noCapacity = false;
  for (const auto& hash : man.ChunkHashes) {
    auto peers = uploader_.repl().snapshotOf(hash);
    int64_t offCount = 0, p2pCount = 0;
    // A holder whose tier is neither of the two counts towards no total.
    for (const auto& [_, t] : peers) {
      if (t == kTierOfficial) ++offCount;
      if (t == kTierP2P) ++p2pCount;
    }
    if (offCount + p2pCount < replicas + 1 && uploader_.hasNoCapacity(hash)) noCapacity = true;
    official = std::min(official, offCount);
    p2p = std::min(p2p, p2pCount);
  }
  bool local =
      std::all_of(man.ChunkHashes.begin(), man.ChunkHashes.end(), [&](const std::string& h) {
        return cached ? cached->count(h) > 0 : core_.localCache->Has(h);
      });

  FileStatus s;
  s.Path = man.Path;
  s.Size = man.Size;
  s.Chunks = static_cast<int64_t>(man.ChunkHashes.size());
  s.ReplicasTarget = replicas + 1;
  s.MinReplicas = official + p2p;
  // Both tiers must be met: extra p2p holders do not make up for a missing official one. A file
  // without chunks keeps the starting targets and so counts as fully replicated.
  s.FullyReplicated = p2p >= replicas && official > 0;
  s.P2PReplicas = p2p;
  s.P2PTarget = replicas;
  s.OfficialReplicas = official;
  s.OfficialTarget = kOfficialReplicaTarget;
  s.Local = local;
  s.NoCapacityAvailable = noCapacity;
  // The balance mark belongs to the uploader as a whole, not to this file, so it is shown only
  // where the file is short of replicas.
  s.InsufficientBalance = !s.FullyReplicated && uploader_.hasInsufficientBalance();
  auto d = reader_.downloadProgressFor(man.Path);
  s.Downloading = d.inProgress;
  s.DownloadedChunks = d.fetched;
  s.DownloadTotalChunks = d.total;
  return s;
}

util::Result<std::vector<FileStatus>> StatusBoard::Statuses() {
  LS_TRY(auto list, core_.manifests.List());
  // One listing of the cache answers every file's "local" at once, where a
  // lookup per chunk would cost a file system call each.
  std::optional<std::unordered_set<std::string>> cached;
  // A failed listing is not passed on to the caller; the null pointer handed to fileStatus below
  // makes it ask the cache chunk by chunk.
  if (auto names = core_.localCache->List()) cached.emplace(names->begin(), names->end());
  std::vector<FileStatus> out;
  out.reserve(list.size());
  std::map<std::string, size_t> at;
  for (const auto& man : list) {
    FileStatus s = fileStatus(*man, cached ? &*cached : nullptr);
    if (upkeep_.deleting().has(man->Path)) s.PendingOp = "deleting";
    // Records the position before the push, which is the index the entry is about to get.
    at[man->Path] = out.size();
    out.push_back(std::move(s));
  }
  // Must run after the manifests have filled at and before the uploads, which may replace the
  // entries it adds.
  mergeSyncPending(out, at);
  for (const UploadProgress& snap : uploader_.uploadsInProgress()) {
    // An upload in another phase leaves the list as it is: a stored file keeps its normal status
    // and a new one does not appear yet.
    if (snap.Phase != kPhaseUploading) continue;
    FileStatus s;
    s.Path = snap.Path;
    s.PendingOp = "uploading";
    s.PendingDoneChunks = snap.DoneChunks;
    s.PendingTotalChunks = snap.TotalChunks;
    if (auto it = at.find(snap.Path); it != at.end()) {
      // The upload's status is not merged with the stored one, so every field not set above reads
      // zero, empty or false.
      out[it->second] = std::move(s);
    } else {
      out.push_back(std::move(s));
    }
  }
  return out;
}

// A waiting file that is already listed keeps its replica and size fields and only gains the
// pending ones; one that is not listed gets a new entry with path, operation and chunk total.
void StatusBoard::mergeSyncPending(std::vector<FileStatus>& out,
                                   std::map<std::string, size_t>& at) const {
  for (const auto& [rel, size] : upkeep_.SyncPending()) {
    if (auto it = at.find(rel); it != at.end()) {
      FileStatus& s = out[it->second];
      // Work already noted on the entry wins, so a file being deleted keeps showing "deleting".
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
    // Lets a running upload of the same path find this entry and replace it; without it the file
    // would be listed twice.
    at[rel] = out.size();
    out.push_back(std::move(s));
  }
}

}  // namespace lodestash::client
