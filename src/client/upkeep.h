// Upkeep: the client's life once the box runs it. Run starts the background
// tasks (cache retention; the retry loop with lease upkeep, the top-up of
// every manifest and the root index publication; peer probing; with a
// center the billing loop) and keeps the sync folder in sync: one walk at
// once, then another a quiet time after the folder changes. Files the
// admission check refused wait in a pending table for a later walk. Upkeep
// also deletes files: their chunks leave the cache and every holder, and
// the holders' billing leases are closed.
//
// Threads: every method may be called from any thread at the same time.
// The run state, the pending table and the set of running deletions each
// have their own lock, held briefly and never across network or disk waits.
//
// Lifetimes: the core and the other components must outlive the Upkeep.
// Destroying it ends the background tasks and waits for them, so it must
// be destroyed before the components they use (the Client does so).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/candidates.h"
#include "client/client_core.h"
#include "client/manifest.h"
#include "client/progress.h"
#include "client/reader.h"
#include "client/root_index.h"
#include "client/uploader.h"
#include "p2p/core/peer_id.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log_limiter.h"
#include "util/thread_annotations.h"

namespace lodestash::client {

class syncSignal;
}  // namespace lodestash::client
namespace lodestash::platform {
class FolderWatcher;
}  // namespace lodestash::platform
namespace lodestash::client {

class Upkeep {
 public:
  Upkeep(clientCore& core, Candidates& candidates, Uploader& uploader, Reader& reader,
         RootIndex& rootIndex);
  // Ends the background tasks Run started (also those that outlived a Run
  // that returned early) and waits for them.
  ~Upkeep();
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;

  // ---- running (loops.cpp) ----
  // Makes the manifest folder, starts the background tasks, syncs the sync
  // folder once and then re-syncs it a debounce time after it changes.
  // Blocks until ctx ends (then nil) or the watcher's streams end (nil).
  // Errors: "create manifest dir: %w", "create watcher: %w", "watch sync
  // folder: %w"; the background tasks then keep running until ctx ends or
  // the Upkeep is destroyed. A second call fails with "client already
  // running". Must not be called from a handler.
  util::Status Run(const util::Context& ctx);
  // Background loops: each runs until ctx ends and logs every failure.
  void retryLoop(const util::Context& ctx, util::Duration interval);
  void billingLoop(const util::Context& ctx, util::Duration interval);
  // One tick of the retry loop: lease upkeep, top-up of every manifest,
  // root index publication, and a new sync when files are pending.
  void retryTick(const util::Context& ctx);
  // Places the missing replicas of every chunk of the manifest (each chunk
  // read from wherever it can be had); failures are logged.
  void ensureManifestReplicated(const util::Context& ctx, const FileManifest& man);
  // Asks the center for the status of every tracked lease and forgets the
  // replicas of leases that ended ("exhausted", "closed", "not_found",
  // "cancelled"). Returns how many ended.
  int heartbeatLeases(const util::Context& ctx);
  // One release pass: chunks no manifest names leave their holders and
  // their leases close; replaced versions go once their file is settled.
  // Runs after a successful root index publication.
  void releaseUnnamedChunks(const util::Context& ctx);
  // Compares the center's list of this box's leases with what the box
  // tracks: an active lease of a chunk no file names (a placement cut short
  // by a crash, then confirmed by the auditor) is closed; a lease of a named
  // chunk the box does not track (an auditor's repair, active or still
  // pending) is taken into the billing and replication state, so no second
  // copy is placed; if it ends, lease upkeep drops it again.
  void reconcileLeases(const util::Context& ctx);
  // Closes the billing lease of (hash, peer) at the center, if one is held.
  void closeLeaseIfBilled(const util::Context& ctx, const std::string& hash,
                          const std::string& peerIDStr);

  // ---- the sync folder (sync.cpp) ----
  // Walks the sync folder and syncs every file; failures of single files
  // are logged. Error: the walk's (the folder or a subfolder cannot be
  // read), or ctx's.
  util::Status syncAll(const util::Context& ctx);
  // Uploads the file again only when its size or modification second differ
  // from its manifest, otherwise tops its chunks up. Errors: "file name is
  // not valid UTF-8", "stat %s: %s", "not a regular file", "open %s: %s",
  // an admission refusal, or the upload's.
  util::Status syncFile(const util::Context& ctx, const std::filesystem::path& absPath,
                        const std::string& rel);
  // syncFile with the file's stored manifest given (null: none, or none
  // that loads).
  util::Status syncFileAgainst(const util::Context& ctx, const std::filesystem::path& absPath,
                               const std::string& rel, const FileManifest* stored);
  // Files of the sync folder whose last sync was refused by admission (or
  // that changed while being read), with their sizes; they are synced again
  // on a later retry tick and show as pending uploads in the status.
  std::map<std::string, int64_t> SyncPending() const;
  // Folders of the sync folder the last walk could not read (relative
  // paths); they are walked again on a later retry tick.
  std::set<std::string> SkippedFolders() const;

  // ---- deletion (deletion.cpp) ----
  // Removes the file: its chunks that no other manifest names are released
  // (chunk_release.h: they leave the local cache and every holder, and
  // their leases are closed whatever the holders answer), then its manifest.
  // Holders that refuse are logged and forgotten. Errors: "load manifest for %s: %w", "list
  // manifests: %w" (nothing changed), "remove manifest: %w".
  util::Status DeleteFile(const util::Context& ctx, const std::string& path);
  // DeleteFile for every manifest whose path is folderPrefix or starts with
  // folderPrefix + "/"; failures are logged and not counted. Errors only
  // from the listing.
  util::Result<int> DeleteFolder(const util::Context& ctx, const std::string& folderPrefix);
  // Releases the chunk (chunk_release.h): every holder is asked to delete
  // it, its leases close and its replicas are forgotten.
  void propagateDelete(const util::Context& ctx, const std::string& hash);
  // The delete exchange with one holder. Errors: the stream's, or "peer
  // refused delete: %s".
  util::Status deleteOn(const util::Context& ctx, const p2p::PeerId& pid, const std::string& hash);
  // Paths whose deletion is running (status).
  deletingSet& deleting() { return deleting_; }
  const deletingSet& deleting() const { return deleting_; }

 private:
  // Records the outcome of one syncFile for the pending table.
  void noteSyncOutcome(const std::string& rel, int64_t size, bool pending);
  bool isSyncPending(const std::string& rel) const;
  // Run's watcher while it runs: each walk adds the folders it meets.
  util::Status watchFolder(const std::filesystem::path& dir);
  void setWatcher(platform::FolderWatcher* w);

  clientCore& core_;
  Candidates& candidates_;
  Uploader& uploader_;
  Reader& reader_;
  RootIndex& rootIndex_;

  deletingSet deleting_;

  // Run's state. The loops run under life_, which ends with Run's context or
  // with the Upkeep, whichever comes first; the destructor joins them.
  std::mutex runMu_;
  bool runStarted_ GUARDED_BY(runMu_) = false;
  std::vector<std::thread> loops_ GUARDED_BY(runMu_);
  util::Context life_ = util::Context::Background();
  util::CancelFunc endLife_;
  // Wakes Run's sync thread: folder changes (debounced) and retry requests.
  std::unique_ptr<syncSignal> syncSignal_;

  // Sync folder files waiting for another try: relative path -> size.
  mutable std::mutex syncPendingMu_;
  std::map<std::string, int64_t> syncPending_ GUARDED_BY(syncPendingMu_);
  // The candidate-count refusal met during the running walk, if any.
  std::optional<util::Error> walkRefusal_ GUARDED_BY(syncPendingMu_);
  std::set<std::string> skippedFolders_ GUARDED_BY(syncPendingMu_);
  // One line per folder when it starts being passed over, and few of them
  // when many folders are.
  util::LogLimiter skipLog_{core_.log,
                            {.burst = 10, .interval = std::chrono::minutes(1), .now = {}}};
  std::mutex watchMu_;
  platform::FolderWatcher* watcher_ GUARDED_BY(watchMu_) = nullptr;
  std::atomic<int64_t> lastReconcile_{0};  // steady clock, nanoseconds; 0: never
};

}  // namespace lodestash::client
