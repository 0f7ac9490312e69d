// Reader: gets files back. A chunk comes from the local cache, else from the
// connected peers (the listed peer holders first, then the other peers, the
// listed official holders last), else from the holders a DHT lookup names;
// whatever arrives is checked against its content hash and cached. Whole
// files are written to a sink with a few chunks fetched ahead, or read
// through a seekable FileReader. The Reader also keeps the local cache
// thin: chunks a provider holds leave it once older than the retention.
//
//   Deadline d(60s);
//   reader.FetchToWriter(d, "photos/a.jpg", sink);
//
// Threads: every method may be called from any thread at the same time;
// the table of running downloads has its own lock, held briefly.
//
// Lifetimes: the core, the replication state and the exchanges must outlive
// the Reader; the Reader must outlive every FileReader it opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/client_core.h"
#include "client/interfaces.h"
#include "client/peer_exchanges.h"
#include "client/progress.h"
#include "client/replication_state.h"
#include "p2p/core/peer_id.h"
#include "storage/block_store.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace lodestash::client {

class FileReader;

// Result of a cache eviction.
struct evictResult {
  int64_t evicted = 0;
  int64_t freedBytes = 0;
};

class Reader {
 public:
  // cacheRetentionDays as SetCacheRetention takes them.
  Reader(clientCore& core, const replicationState& repl, peerExchanges& exchanges,
         int64_t cacheRetentionDays);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- whole files ----
  // Writes the file's plaintext to w, fetching a few chunks ahead. Errors:
  // "load manifest for %s: %w", "chunk %s: %w", "decrypt chunk %s: %w", or
  // the sink's error unchanged.
  util::Status FetchToWriter(const util::Context& ctx, const std::string& rel, ByteSink& w);
  // FetchToWriter into outPath (0600), through a file beside it that
  // replaces it only once complete: on any error (the manifest first) the
  // target keeps what it held. Errors also the writer's.
  util::Status Fetch(const util::Context& ctx, const std::string& rel,
                     const std::filesystem::path& outPath);
  // Brings every chunk of the file into the local cache. Errors: "load
  // manifest for %s: %w", "chunk %s: %w".
  util::Status SyncToLocal(const util::Context& ctx, const std::string& rel);
  // The manifest's size, or the manifest's load error.
  util::Result<int64_t> FileSize(const std::string& rel);
  // A seekable reader over the file; its chunk fetches run under ctx, which
  // must stay alive as long as the reader. Error: "load manifest for %s: %w".
  util::Result<std::unique_ptr<FileReader>> OpenFile(const util::Context& ctx,
                                                     const std::string& path);

  // ---- chunks ----
  // The encrypted chunk, from wherever it can be had (see above). Error:
  // ctx's, or "chunk %s not found on any connected or discoverable peer".
  util::Result<Bytes> getChunk(const util::Context& ctx, const std::string& hash);
  // The connected peers to ask for a chunk, in asking order.
  std::vector<p2p::PeerId> orderedHoldersForRead(const std::string& hash) const;
  // What FileReader and the prefetcher need to decrypt and fetch ahead.
  const Bytes& key() const { return core_.key; }
  size_t readAhead() const { return core_.tuning.readAhead; }

  // ---- running downloads (status) ----
  void startDownload(const std::string& rel, int64_t totalChunks);
  void advanceDownload(const std::string& rel);  // no record: nothing
  void finishDownload(const std::string& rel);
  struct downloadState {
    int64_t fetched = 0;
    int64_t total = 0;
    bool inProgress = false;
  };
  downloadState downloadProgressFor(const std::string& rel) const;

  // ---- the local cache ----
  // Days <= 0 give kDefaultCacheRetentionDays, days over
  // kMaxCacheRetentionDays that many; stored atomically.
  void SetCacheRetention(int64_t days);
  util::Duration CacheRetention() const { return util::Duration(cacheRetention_.load()); }
  // Evicts every cached chunk that a manifest names and a provider holds.
  // Error: "list manifests: %w".
  util::Result<evictResult> ClearLocalCache();
  // Cache retention: a sweep at once, then one every `interval` until ctx ends.
  void cacheRetentionLoop(const util::Context& ctx, util::Duration interval);
  void sweepExpiredCachedChunks();
  // Evicts the cached chunks a manifest names and a provider holds, last
  // written no later than cutoff; failures of single deletions are logged.
  util::Result<evictResult> evictConfirmedChunksOlderThan(storage::TimePoint cutoff);

 private:
  // Writes the chunks of `hashes` in order to w, fetching ahead.
  util::Status fetchChunksTo(const util::Context& ctx, const std::string& rel,
                             const std::vector<std::string>& hashes, ByteSink& w);

  clientCore& core_;
  const replicationState& repl_;
  peerExchanges& exchanges_;
  std::atomic<int64_t> cacheRetention_{0};  // nanoseconds

  mutable std::mutex downloadMu_;
  std::map<std::string, std::shared_ptr<downloadProgress>> downloads_ GUARDED_BY(downloadMu_);
};

}  // namespace lodestash::client
