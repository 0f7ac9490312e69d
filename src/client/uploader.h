// Uploader: puts files on the network. It runs the admission check (the
// balance at the center, enough qualified providers in each tier, enough
// free space for the whole file), cuts a byte stream into encrypted chunks
// that are cached and replicated a few at a time, places each chunk on one
// official node and `replicas` peers under paid leases (reserve, open the
// lease, store, read back and check, confirm), and records every placement
// in the replication and billing state files, which it owns.
//
//   auto man = uploader.UploadFile(ctx, "photos/a.jpg", source, size);
//
// Threads: every method may be called from any thread at the same time;
// nothing serialises two placements of the same chunk, which may then both
// add a replica. Its locks (upload records, the no-capacity marks, the
// balance flag) are held briefly and never across an exchange; the state
// stores hold their own locks around their file writes.
//
// Lifetimes: the core, the candidates and the exchanges must outlive the
// Uploader. Every call that waits takes a Context and returns once it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/billing_state.h"
#include "client/candidates.h"
#include "client/chunk_release.h"
#include "client/client_core.h"
#include "client/interfaces.h"
#include "client/manifest.h"
#include "client/peer_exchanges.h"
#include "client/progress.h"
#include "client/replication_state.h"
#include "client/status.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace lodestash::client {

// A file's chunk list as chunkEncryptStore made it.
struct chunkedStream {
  std::vector<std::string> hashes;
  int64_t bytes = 0;  // plaintext bytes read
  // Holds the chunks back from release until the caller, having saved the
  // manifest that names them (or given up), lets this go.
  std::optional<chunkReleaser::uploadClaim> claim;
};

// The delete exchange with one holder (deletion.cpp). Errors: the stream's,
// or "peer refused delete: %s".
util::Status deleteChunkOn(clientCore& core, const util::Context& ctx, const p2p::PeerId& pid,
                           const std::string& hash);

class Uploader {
 public:
  // Loads "replication.json" and "billing.json" beside the manifest folder;
  // a file that cannot be loaded is logged and the state starts empty,
  // bound to the same path.
  Uploader(clientCore& core, Candidates& candidates, peerExchanges& exchanges);
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // ---- upload ----
  // Admission check, then the stream cut into chunks that are cached and
  // replicated (several at once, in a bounded window), then the manifest,
  // which is returned as saved. sizeHint <= 0: unknown size (no aggregate
  // check). A refusal is one of the three admission errors, unchanged.
  // Replication failures of single chunks are only logged (the retry loop
  // tops them up); read, encryption, cache and manifest failures are
  // returned and leave no manifest. The upload's record lives until return.
  util::Result<FileManifest> UploadFile(const util::Context& ctx, const std::string& name,
                                        ByteSource& r, int64_t sizeHint);
  // Reads r to its end in chunks of kChunkSize, encrypts each, and caches
  // and replicates it on the upload window. Errors: the source's read
  // error, "encrypt chunk: %w", "cache chunk: %w", or ctx's error; the
  // chunks in flight are waited for first.
  util::Result<chunkedStream> chunkEncryptStore(const util::Context& ctx, const std::string& rel,
                                                ByteSource& r);

  // Saves man in place of the file's current manifest (`previous`, or the
  // one stored when null), whose chunks are then released once the new
  // version is fully replicated and published (chunk_release.h).
  util::Status saveManifestReplacing(const FileManifest& man,
                                     const FileManifest* previous = nullptr);

  // ---- admission ----
  // The three refusals (admission_errors.h); between candidate attempts it
  // waits Tuning::candidateCheckRetryDelay (ctx's error when ctx ends then).
  util::Status checkCapacity(const util::Context& ctx, int64_t sizeHint, const std::string& rel);
  // true without a center and when the center cannot be asked; otherwise
  // whether the account has spendable balance (remembered for the status).
  bool checkBalance(const util::Context& ctx);
  void setInsufficientBalance(bool v);
  bool hasInsufficientBalance() const;

  // ---- upload records (the web UI's progress) ----
  // Starts (or replaces) the record of rel.
  std::shared_ptr<uploadProgress> startUpload(const std::string& rel);
  // The record of rel; null when none runs.
  std::shared_ptr<uploadProgress> uploadFor(const std::string& rel) const;
  void finishUpload(const std::string& rel);
  // The snapshot of one running upload (the first by path), if any runs.
  std::pair<UploadProgress, bool> CurrentUploadProgress() const;
  // Snapshots of every running upload, by path.
  std::vector<UploadProgress> uploadsInProgress() const;

  // ---- replication ----
  // (official, p2p) replicas the chunk still lacks; <= 0 when none.
  std::pair<int, int> replicationNeed(const std::string& hash) const;
  // Places the chunk on the missing replicas of each tier and sets or clears
  // its no-capacity mark. Error only when nothing was placed and no holder
  // was known before ("failed to store chunk %s on any peer"). up may be null.
  util::Status ensureReplicated(const util::Context& ctx, const std::string& hash, ByteView blob,
                                uploadProgress* up);
  // Walks the tier's ranked candidates from the cursor's turn until `need`
  // placements succeed. (placed, candidates existed)
  std::pair<int, bool> replicateTier(const util::Context& ctx, const std::string& hash,
                                     ByteView blob, std::string_view t, int need,
                                     const std::set<std::string>& exclude,
                                     std::atomic<uint64_t>& cursor, uploadProgress* up);
  // One placement: reserve, open the lease when billable, store, read back
  // and check, confirm and record. A failed store or read-back cancels the
  // lease. Errors: "reserve: %w", "open lease: %w", "write: %w",
  // "post-write verify failed".
  util::Status storeWithLease(const util::Context& ctx, const std::string& hash, ByteView blob,
                              const candidatePeer& cand, uploadProgress* up);
  // Cancels the lease at the center when billable and opened (failure logged).
  void cancelIfBillable(const util::Context& ctx, bool billable, const std::string& leaseID);
  // The mark of chunks whose last placement found no candidate in a tier.
  void setNoCapacity(const std::string& hash, bool noCapacity);
  bool hasNoCapacity(const std::string& hash) const;

  // ---- state stores (deletion, lease upkeep, reads and tests use them) ----
  replicationState& repl() { return *repl_; }
  const replicationState& repl() const { return *repl_; }
  billingState& billing() { return *billing_; }
  // Releases chunks no file names (deletion, upkeep); claims the chunks of
  // uploads in flight.
  chunkReleaser& releaser() { return *releaser_; }

 private:
  clientCore& core_;
  Candidates& candidates_;
  peerExchanges& exchanges_;
  std::unique_ptr<replicationState> repl_;
  std::unique_ptr<billingState> billing_;
  std::unique_ptr<chunkReleaser> releaser_;  // after repl_ and billing_, which it uses
  // The start points of the two tiers: successive chunks begin at
  // successive candidates.
  std::atomic<uint64_t> p2pCursor_{0};
  std::atomic<uint64_t> officialCursor_{0};

  mutable std::mutex noCapacityMu_;
  std::set<std::string> noCapacity_ GUARDED_BY(noCapacityMu_);

  mutable std::mutex balanceMu_;
  bool insufficientBalance_ GUARDED_BY(balanceMu_) = false;

  mutable std::mutex uploadMu_;
  std::map<std::string, std::shared_ptr<uploadProgress>> uploads_ GUARDED_BY(uploadMu_);
};

}  // namespace lodestash::client
