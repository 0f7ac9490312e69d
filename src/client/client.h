// Client: the requester side of a box. It cuts a byte stream into encrypted
// 1 MiB chunks, keeps them in the local cache, places each on one official
// node and `replicas` other providers under paid leases, records the file in
// an encrypted manifest, and reads files back chunk by chunk from the cache,
// the providers or the DHT.
//
//   auto c = Client::New(host, dht, signKey, masterKey, "", 2, cache,
//                        dataDir / "manifests", center, {}, 7, log);
//   auto st = c->UploadFile(ctx, "photos/a.jpg", source, size);
//   c->FetchToWriter(ctx, "photos/a.jpg", sink);
//
// Threads: every public method may be called from any thread at the same
// time (uploads, reads, status polls and the box's loops run side by side);
// nothing serialises two placements of the same chunk, which may then both
// add a replica. Locks are held briefly and never across network or disk
// waits, except the state stores' own locks around their file writes.
//
// Lifetimes: the host, the DHT, the local cache and the center client belong
// to the box and must outlive the Client. Every call that waits takes a
// Context and returns once it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "centerapi/client.h"
#include "client/admission_errors.h"
#include "client/billing_state.h"
#include "client/chunk_release.h"
#include "client/interfaces.h"
#include "client/manifest.h"
#include "client/manifest_store.h"
#include "client/official_roster.h"
#include "client/progress.h"
#include "client/replication_state.h"
#include "client/status.h"
#include "p2p/core/peer_id.h"
#include "p2p/host/host.h"
#include "protocol/messages.h"
#include "storage/block_store.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"
#include "util/log_limiter.h"
#include "util/thread_annotations.h"

namespace lodestash::client {

using namespace std::chrono_literals;

// Plaintext bytes per chunk; every chunk but a file's last holds exactly this.
inline constexpr int64_t kChunkSize = int64_t{1} << 20;
// Official replicas every chunk needs (the peer tier needs `replicas`).
inline constexpr int kOfficialReplicaTarget = 1;
// The admission check's candidate attempts and the pause between them.
inline constexpr int kCandidateCheckAttempts = 5;
inline constexpr util::Duration kCandidateCheckRetryDelay = 5s;
inline constexpr int kDefaultCacheRetentionDays = 7;
// Longer retentions are kept this long (a century): for good, in practice.
inline constexpr int64_t kMaxCacheRetentionDays = 36500;
inline constexpr util::Duration kDefaultEconomyInterval = 5min;
// Provider records asked of the DHT: role providers for candidates, holders
// of one chunk for a read.
inline constexpr size_t kRoleProviderRecords = 20;
inline constexpr size_t kHashProviderRecords = 5;

// Waits and windows. The defaults are the program's values; tests shorten
// the waits so that a refusal or a silent peer does not cost them seconds.
struct Tuning {
  util::Duration candidateCheckRetryDelay = kCandidateCheckRetryDelay;
  util::Duration statTimeout = 10s;
  util::Duration officialConnectTimeout = 15s;
  util::Duration roleLookupTimeout = 10s;
  util::Duration roleConnectTimeout = 10s;
  util::Duration reserveTimeout = 15s;
  util::Duration storeTimeout = 30s;
  util::Duration retrieveTimeout = 15s;
  util::Duration dhtLookupTimeout = 15s;
  util::Duration dhtConnectTimeout = 15s;
  // Chunks of one upload being cached and replicated at once; memory grows
  // by about 1 MiB per chunk of the window.
  size_t uploadWindow = 8;
  // Chunks fetched and decrypted ahead of a sequential read (about 2 MiB of
  // memory each).
  size_t readAhead = 4;

  // Periods of Run's background tasks and the sync folder's quiet time.
  util::Duration retryInterval = 15s;
  util::Duration probeInterval = 20s;
  util::Duration cacheRetentionInterval = std::chrono::hours(1);
  util::Duration syncDebounce = 500ms;
  // Deletion: the delete exchange, and connecting to a holder by its ID.
  util::Duration deleteTimeout = 15s;
  util::Duration holderConnectTimeout = 15s;
  // How often upkeep compares the center's list of this box's leases with
  // what it tracks (after a publication, at most this often).
  util::Duration leaseReconcileInterval = 1min;
  // Root index: one push (connect and store) per official node; the
  // sequence probe and the recovery fetch (each a connect and a fetch); the
  // pause between recovery rounds.
  util::Duration rootIndexPushTimeout = 30s;
  util::Duration rootSeqConnectTimeout = 10s;
  util::Duration rootSeqFetchTimeout = 10s;
  util::Duration recoverConnectTimeout = 8s;
  util::Duration recoverFetchTimeout = 8s;
  util::Duration recoverRetryPause = 3s;
};

// One qualified provider for one placement.
struct candidatePeer {
  p2p::PeerId id;
  Bytes signPubKey;  // empty: the provider cannot be billed
  std::string tier;  // kTierOfficial or kTierP2P
  util::Duration rtt{0};
  int64_t freeBytes = 0;  // INT64_MAX: unlimited
};

// Rank order: higher center rank first, then the smaller round-trip time.
// Keys missing from `ranks` (and every key without a table) rank 0.
void sortCandidatesByRankThenRTT(std::vector<candidatePeer>& cands,
                                 const std::optional<std::map<std::string, int64_t>>& ranks);
// The list rotated left by (the counter's value mod its length); the counter
// is advanced once per call. An empty list is returned as it is, with the
// counter untouched.
std::vector<candidatePeer> rotate(std::vector<candidatePeer> cands, std::atomic<uint64_t>& cursor);
// Whole chunks that fit in freeBytes; INT64_MAX (unlimited) stays INT64_MAX.
int64_t chunkSlots(int64_t freeBytes);
// Sum over the candidates, saturating at INT64_MAX (which any unlimited
// candidate gives at once).
int64_t sumChunkSlots(const std::vector<candidatePeer>& cands);
int64_t sumFreeBytes(const std::vector<candidatePeer>& cands);
// The multiaddr texts parsed in order, or the first parse error.
util::Result<std::vector<p2p::Multiaddr>> parseMultiaddrs(const std::vector<std::string>& addrs);

// A file's chunk list as chunkEncryptStore made it.
struct chunkedStream {
  std::vector<std::string> hashes;
  int64_t bytes = 0;  // plaintext bytes read
  // Holds the chunks back from release until the caller, having saved the
  // manifest that names them (or given up), lets this go.
  std::optional<chunkReleaser::uploadClaim> claim;
};

// Result of a cache eviction.
struct evictResult {
  int64_t evicted = 0;
  int64_t freedBytes = 0;
};

class FileReader;
class syncSignal;
}  // namespace lodestash::client
namespace lodestash::platform {
class FolderWatcher;
}  // namespace lodestash::platform
namespace lodestash::client {

class Client {
 public:
  // Never fails. replicas <= 0 becomes 1, economyInterval <= 0 five minutes,
  // cacheRetentionDays <= 0 seven days. The replication and billing state
  // files lie beside manifestDir ("replication.json", "billing.json"); a file
  // that cannot be loaded is logged and the client starts with an empty
  // state bound to the same path. dht, center and log may be null/empty;
  // signKey may be empty. The manifest directory is not created here.
  static std::unique_ptr<Client> New(p2p::Host& h, std::shared_ptr<ProviderFinder> dht,
                                     Bytes signKey, Bytes key, std::filesystem::path syncFolder,
                                     int replicas, std::shared_ptr<storage::BlockStore> localCache,
                                     std::filesystem::path manifestDir,
                                     std::shared_ptr<const centerapi::Client> center,
                                     util::Duration economyInterval, int64_t cacheRetentionDays,
                                     util::Log log, Tuning tuning = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- settings ----
  // Days <= 0 give seven days, days over kMaxCacheRetentionDays that many;
  // stored atomically.
  void SetCacheRetention(int64_t days);
  util::Duration CacheRetention() const { return util::Duration(cacheRetention_.load()); }
  int Replicas() const { return replicas_; }
  const std::filesystem::path& SyncFolder() const { return syncFolder_; }

  // ---- upload (admission, chunks, manifest) ----
  // Admission check, then the stream cut into chunks that are cached and
  // replicated (several at once, in a bounded window), then the manifest.
  // sizeHint <= 0: unknown size (no aggregate check). A refusal is one of the
  // three admission errors, unchanged. Replication failures of single chunks
  // are only logged (the retry loop tops them up); read, encryption, cache and
  // manifest failures are returned and leave no manifest.
  util::Result<FileStatus> UploadFile(const util::Context& ctx, const std::string& name,
                                      ByteSource& r, int64_t sizeHint);
  // Every readable manifest, in ascending order of manifest file names.
  util::Result<std::vector<FileManifest>> ListManifests();

  // ---- providers ----
  // The roster's non-empty peer IDs.
  std::set<std::string> OfficialPeerIDs() const { return official_.peerIDs(); }
  // Base58 peer ID -> provider flag of that peer's last stat answer.
  std::map<std::string, bool> KnownProviderPeers() const;

  // ---- reading ----
  // Writes the file's plaintext to w, fetching a few chunks ahead. Errors:
  // "load manifest for %s: %w", "chunk %s: %w", "decrypt chunk %s: %w", or
  // the sink's error unchanged.
  util::Status FetchToWriter(const util::Context& ctx, const std::string& rel, ByteSink& w);
  // FetchToWriter into outPath (created or truncated, 0600). A partly written
  // file stays on error.
  util::Status Fetch(const util::Context& ctx, const std::string& rel,
                     const std::filesystem::path& outPath);
  // Brings every chunk of the file into the local cache.
  util::Status SyncToLocal(const util::Context& ctx, const std::string& rel);
  util::Result<int64_t> FileSize(const std::string& rel);
  // A seekable reader over the file; its chunk fetches run under ctx, which
  // must stay alive as long as the reader. The Client must outlive it.
  util::Result<std::unique_ptr<FileReader>> OpenFile(const util::Context& ctx,
                                                     const std::string& path);
  // Evicts every cached chunk that a manifest names and a provider holds.
  util::Result<evictResult> ClearLocalCache();

  // ---- running (loops.cpp, sync.cpp) ----
  // The client's life: makes the manifest folder, starts the background
  // tasks (cache retention, retry with lease upkeep, top-up and root index
  // publication, peer probing, and with a center the billing loop), syncs the
  // sync folder once and then re-syncs it a debounce time after it changes.
  // Blocks until ctx ends (then nil) or the watcher's streams end (nil).
  // Errors: "create manifest dir: %w", "create watcher: %w", "watch sync
  // folder: %w"; the background tasks then keep running until ctx ends or
  // the Client is destroyed. A second call fails with "client already
  // running". Must not be called from a handler; the Client must outlive
  // the call (destroying it ends and joins the background tasks).
  util::Status Run(const util::Context& ctx);
  // Files of the sync folder whose last sync was refused by admission (or
  // that changed while being read), with their sizes; they are synced again
  // on a later retry tick and show as pending uploads in Statuses.
  std::map<std::string, int64_t> SyncPending() const;
  // Folders of the sync folder that the last walk could not read (relative
  // paths): their files wait, and every retry tick walks again.
  std::set<std::string> SkippedFolders() const;

  // ---- deletion (deletion.cpp) ----
  // Removes the file: its chunks that no other manifest names are released
  // (chunk_release.h: they leave the local cache and every holder, and
  // their leases are closed whatever the holders answer), then its manifest.
  // Holders that refuse are logged and forgotten. Errors: "load manifest for %s: %w", "list manifests: %w"
  // (nothing changed), "remove manifest: %w".
  util::Status DeleteFile(const util::Context& ctx, const std::string& path);
  // DeleteFile for every manifest whose path is folderPrefix or starts with
  // folderPrefix + "/"; failures are logged and not counted. Errors only
  // from the listing.
  util::Result<int> DeleteFolder(const util::Context& ctx, const std::string& folderPrefix);

  // ---- root index (root_index.cpp) ----
  // Publishes the list of manifests, encrypted, numbered and signed, to
  // every official node; nil without a signing key, and without contacting
  // anyone when the list is the one last accepted. Errors: "marshal root
  // index payload: %w", "encrypt root index payload: %w", "no official nodes
  // known yet", "root index rejected or unreachable on all %d official
  // node(s)", or the sequence file's write error after a success.
  util::Status PublishRootIndex(const util::Context& ctx,
                                const std::vector<ManifestPtr>& manifests);
  util::Status PublishRootIndex(const util::Context& ctx,
                                const std::vector<FileManifest>& manifests);
  // Lists the manifests ("list manifests: %w") and publishes them.
  util::Status PublishRootIndexNow(const util::Context& ctx);
  // Fetches the newest root index whose signature verifies from the official
  // nodes (retrying until one answers or ctx ends) and saves every listed
  // manifest that is missing or unreadable here; never overwrites or
  // deletes a manifest that loads. Returns how many were restored; (0, nil)
  // when no node answered before ctx ended. Errors: "no signing key for this
  // identity", "decrypt root index payload: %w", "unmarshal root index
  // payload: %w". Recoveries never overlap.
  util::Result<int> RecoverFromNetwork(const util::Context& ctx);

  // ---- status ----
  // One status per readable manifest (listing order), with deletions and
  // running uploads merged in.
  util::Result<std::vector<FileStatus>> Statuses();
  // The snapshot of one running upload, if any runs.
  std::pair<UploadProgress, bool> CurrentUploadProgress();

  // ---- the steps: used by the box's loops, the sync folder and the tests ----

  // Admission.
  util::Result<chunkedStream> chunkEncryptStore(const util::Context& ctx, const std::string& rel,
                                                ByteSource& r);
  util::Status checkCapacity(const util::Context& ctx, int64_t sizeHint, const std::string& rel);
  bool checkBalance(const util::Context& ctx);
  void setInsufficientBalance(bool v);
  bool hasInsufficientBalance() const;

  // Manifests.
  std::filesystem::path manifestPath(const std::string& rel) const {
    return manifests_.PathFor(rel);
  }
  util::Result<FileManifest> loadManifest(const std::string& rel) const {
    return manifests_.Load(rel);
  }
  util::Status saveManifest(const FileManifest& man) { return manifests_.Save(man); }
  // Saves man in place of the file's current manifest (`previous`, or the
  // one stored when null), whose chunks are then released once the new
  // version is fully replicated and published (chunk_release.h).
  util::Status saveManifestReplacing(const FileManifest& man,
                                     const FileManifest* previous = nullptr);
  // One release pass: chunks no manifest names leave their holders and
  // their leases close; replaced versions go once their file is settled.
  // Runs after a successful root index publication.
  void releaseUnnamedChunks(const util::Context& ctx);
  // Compares the center's list of this box's leases with what the box
  // tracks: an active lease of a chunk no file names (a placement cut short
  // by a crash, then confirmed by the auditor) is closed; an active lease of
  // a named chunk the box does not track (an auditor's repair, active or
  // still pending) is taken into the billing and replication state, so no
  // second copy is placed; if it ends, lease upkeep drops it again.
  void reconcileLeases(const util::Context& ctx);
  // The listing without copies of the manifests.
  util::Result<std::vector<ManifestPtr>> listManifests() { return manifests_.List(); }
  manifestStore& manifests() { return manifests_; }

  // Upload records.
  std::shared_ptr<uploadProgress> startUpload(const std::string& rel);
  std::shared_ptr<uploadProgress> uploadFor(const std::string& rel) const;
  void finishUpload(const std::string& rel);

  // Candidates.
  void refreshOfficialRoster(const util::Context& ctx);
  officialRoster& roster() { return official_; }
  util::Result<protocol::StatResponse> statPeer(const util::Context& ctx, const p2p::PeerId& pid);
  void probeConnectedPeers(const util::Context& ctx);
  // Probes at once, then every `interval` until ctx ends.
  void peerProbeLoop(const util::Context& ctx, util::Duration interval);
  std::vector<candidatePeer> officialCandidates(const util::Context& ctx, int64_t need,
                                                const std::set<std::string>& exclude);
  std::vector<candidatePeer> p2pCandidates(const util::Context& ctx, int64_t need,
                                           const std::set<std::string>& exclude);
  std::vector<candidatePeer> candidateProviders(const util::Context& ctx, int64_t need,
                                                std::string_view wantTier,
                                                const std::set<std::string>& exclude);
  std::optional<std::map<std::string, int64_t>> rankCandidates(
      const util::Context& ctx, const std::vector<candidatePeer>& cands);
  util::Status ensureOfficialConnected(const util::Context& ctx, const p2p::PeerId& pid,
                                       const std::vector<std::string>& multiaddrs);
  void discoverRoleProviders(const util::Context& ctx);
  // Connected peers in the host's order, each once.
  std::vector<p2p::PeerId> connectedPeers() const;

  // Replication.
  std::pair<int, int> replicationNeed(const std::string& hash) const;
  util::Status ensureReplicated(const util::Context& ctx, const std::string& hash, ByteView blob,
                                uploadProgress* up);
  // (placed, candidates existed)
  std::pair<int, bool> replicateTier(const util::Context& ctx, const std::string& hash,
                                     ByteView blob, std::string_view t, int need,
                                     const std::set<std::string>& exclude,
                                     std::atomic<uint64_t>& cursor, uploadProgress* up);
  util::Status storeWithLease(const util::Context& ctx, const std::string& hash, ByteView blob,
                              const candidatePeer& cand, uploadProgress* up);
  // true: reserved; false: no reserve exchange took place. An error is the
  // provider's refusal ("reserve refused: %s").
  util::Result<bool> reserveOn(const util::Context& ctx, const p2p::PeerId& pid,
                               const std::string& hash, int64_t bytes);
  util::Status storeOn(const util::Context& ctx, const p2p::PeerId& pid, const std::string& hash,
                       ByteView blob);
  void cancelIfBillable(const util::Context& ctx, bool billable, const std::string& leaseID);
  void setNoCapacity(const std::string& hash, bool noCapacity);
  bool hasNoCapacity(const std::string& hash) const;
  void ensureManifestReplicated(const util::Context& ctx, const FileManifest& man);

  // Retrieval.
  util::Result<Bytes> getChunk(const util::Context& ctx, const std::string& hash);
  // The chunk when the peer answered it and its content hash matches.
  std::optional<Bytes> retrieveFrom(const util::Context& ctx, const p2p::PeerId& pid,
                                    const std::string& hash);
  std::vector<p2p::PeerId> orderedHoldersForRead(const std::string& hash) const;
  void startDownload(const std::string& rel, int64_t totalChunks);
  void advanceDownload(const std::string& rel);
  void finishDownload(const std::string& rel);
  struct downloadState {
    int64_t fetched = 0;
    int64_t total = 0;
    bool inProgress = false;
  };
  downloadState downloadProgressFor(const std::string& rel) const;

  // Cache retention: a sweep at once, then one every `interval` until ctx ends.
  void cacheRetentionLoop(const util::Context& ctx, util::Duration interval);
  void sweepExpiredCachedChunks();
  util::Result<evictResult> evictConfirmedChunksOlderThan(storage::TimePoint cutoff);

  // Status. `cached`, when given, holds the names in the local cache (one
  // listing for many files); without it each chunk is looked up.
  FileStatus fileStatus(const FileManifest& man);
  FileStatus fileStatus(const FileManifest& man, const std::unordered_set<std::string>* cached);

  // Sync folder.
  util::Status syncAll(const util::Context& ctx);
  util::Status syncFile(const util::Context& ctx, const std::filesystem::path& absPath,
                        const std::string& rel);
  // syncFile with the file's stored manifest given (null: none, or none
  // that loads).
  util::Status syncFileAgainst(const util::Context& ctx, const std::filesystem::path& absPath,
                               const std::string& rel, const FileManifest* stored);

  // Background loops: each runs until ctx ends and logs every failure.
  void retryLoop(const util::Context& ctx, util::Duration interval);
  void billingLoop(const util::Context& ctx, util::Duration interval);
  // One tick of the retry loop: lease upkeep, top-up of every manifest,
  // root index publication, and a new sync when files are pending.
  void retryTick(const util::Context& ctx);
  // Asks the center for the status of every tracked lease and forgets the
  // replicas of leases that ended ("exhausted", "closed", "not_found",
  // "cancelled"). Returns how many ended.
  int heartbeatLeases(const util::Context& ctx);
  // Closes the billing lease of (hash, peer) at the center, if one is held.
  void closeLeaseIfBilled(const util::Context& ctx, const std::string& hash,
                          const std::string& peerIDStr);

  // Deletion steps.
  void propagateDelete(const util::Context& ctx, const std::string& hash);
  util::Status deleteOn(const util::Context& ctx, const p2p::PeerId& pid, const std::string& hash);

  // Root index steps.
  // One more than the highest of the stored sequence and every official
  // node's record for this key. Never fails.
  uint64_t nextRootSequence(const util::Context& ctx);
  // The stored sequence; 0 when the file is missing or unreadable.
  uint64_t loadRootSequence() const;
  util::Status saveRootSequence(uint64_t seq);
  util::Status storeRootIndexOn(const util::Context& ctx, const p2p::PeerId& pid,
                                const protocol::RootIndexStoreRequest& req);
  util::Result<protocol::RootIndexFetchResponse> fetchRootIndexFrom(const util::Context& ctx,
                                                                    const p2p::PeerId& pid,
                                                                    ByteView pub);
  const std::filesystem::path& rootSeqPath() const { return rootSeqPath_; }

  // State stores (the loops, deletion and tests use them).
  replicationState& repl() { return *repl_; }
  chunkReleaser& releaser() { return *releaser_; }
  billingState& billing() { return *billing_; }
  deletingSet& deleting() { return deleting_; }
  storage::BlockStore& localCache() { return *localCache_; }
  p2p::Host& host() { return h_; }
  const util::Log& log() const { return log_; }
  const Tuning& tuning() const { return tuning_; }
  const Bytes& key() const { return key_; }

 private:
  Client(p2p::Host& h, std::shared_ptr<ProviderFinder> dht, Bytes signKey, Bytes key,
         std::filesystem::path syncFolder, int replicas,
         std::shared_ptr<storage::BlockStore> localCache, std::filesystem::path manifestDir,
         std::shared_ptr<const centerapi::Client> center, util::Duration economyInterval,
         util::Log log, Tuning tuning);

  void recordPeerStat(const p2p::PeerId& pid, bool provider);
  // Writes the chunks of `hashes` in order to w, fetching ahead.
  util::Status fetchChunksTo(const util::Context& ctx, const std::string& rel,
                             const std::vector<std::string>& hashes, ByteSink& w);

  // Fields in the order of the record the client's parts share.
  p2p::Host& h_;
  const std::shared_ptr<ProviderFinder> dht_;
  const Bytes signKey_;
  const Bytes key_;
  const std::filesystem::path syncFolder_;
  const int replicas_;
  const std::shared_ptr<storage::BlockStore> localCache_;
  const std::filesystem::path manifestDir_;
  std::unique_ptr<replicationState> repl_;
  const std::filesystem::path rootSeqPath_;
  const util::Log log_;
  const std::shared_ptr<const centerapi::Client> center_;
  std::unique_ptr<billingState> billing_;
  std::unique_ptr<chunkReleaser> releaser_;  // after repl_ and billing_, which it uses
  officialRoster official_;
  const util::Duration economyInterval_;
  std::atomic<uint64_t> p2pCursor_{0};
  std::atomic<int64_t> lastReconcile_{0};  // steady clock, nanoseconds; 0: never
  std::atomic<uint64_t> officialCursor_{0};

  mutable std::mutex noCapacityMu_;
  std::set<std::string> noCapacity_ GUARDED_BY(noCapacityMu_);

  mutable std::mutex balanceMu_;
  bool insufficientBalance_ GUARDED_BY(balanceMu_) = false;

  mutable std::mutex downloadMu_;
  std::map<std::string, std::shared_ptr<downloadProgress>> downloads_ GUARDED_BY(downloadMu_);

  mutable std::mutex uploadMu_;
  std::map<std::string, std::shared_ptr<uploadProgress>> uploads_ GUARDED_BY(uploadMu_);

  deletingSet deleting_;

  mutable std::mutex peerStatMu_;
  std::map<std::string, bool> peerStat_ GUARDED_BY(peerStatMu_);

  std::mutex recoverMu_;  // serialises network recovery

  std::mutex rootIndexLogMu_;
  std::string lastRootIndexSig_ GUARDED_BY(rootIndexLogMu_);

  std::atomic<int64_t> cacheRetention_{0};  // nanoseconds

  manifestStore manifests_;
  const Tuning tuning_;

  // Run's state. The loops run under life_, which ends with Run's context or
  // with the Client, whichever comes first; the destructor joins them.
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
  util::LogLimiter skipLog_{log_, {.burst = 10, .interval = std::chrono::minutes(1), .now = {}}};
  // Run's watcher while it runs: each walk adds the folders it meets.
  std::mutex watchMu_;
  platform::FolderWatcher* watcher_ GUARDED_BY(watchMu_) = nullptr;
  util::Status watchFolder(const std::filesystem::path& dir);
  void setWatcher(platform::FolderWatcher* w);
  // Merges the pending sync files into a status list (status.cpp).
  void mergeSyncPending(std::vector<FileStatus>& out, std::map<std::string, size_t>& at) const;
  bool isSyncPending(const std::string& rel) const;
  // Records the outcome of one syncFile for the pending table.
  void noteSyncOutcome(const std::string& rel, int64_t size, bool pending);
};

}  // namespace lodestash::client
