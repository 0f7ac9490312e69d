// Client: the requester side of a box. It cuts a byte stream into encrypted
// 1 MiB chunks, keeps them in the local cache, places each on one official
// node and `replicas` other providers under paid leases, records the file in
// an encrypted manifest, and reads files back chunk by chunk from the cache,
// the providers or the DHT.
//
//   ClientDeps deps;
//   deps.host = &host;
//   deps.masterKey = masterKey;
//   deps.replicas = 2;
//   deps.localCache = cache;
//   deps.manifestDir = dataDir / "manifests";
//   auto c = Client::New(std::move(deps));
//   auto st = c->UploadFile(ctx, "photos/a.jpg", source, size);
//   c->FetchToWriter(ctx, "photos/a.jpg", sink);
//
// The Client is a small facade over components that each own their state
// and lock, built in this order and each depending only on those before it:
//
//   clientCore    the shared, fixed pieces (client_core.h)
//   Candidates    the official roster, stat answers, qualified providers
//   Uploader      admission, upload, replication under leases, state files
//   Reader        chunk retrieval, whole files, FileReader, cache retention
//   RootIndex     root index publication and recovery
//   Upkeep        Run and its loops, the sync folder, deletion, leases
//   StatusBoard   the status of each file
//
// The box (src/node, src/webui, src/cli) uses the operations below; the
// accessors at the end hand the components to tests and tools.
//
// Threads: every public method may be called from any thread at the same
// time (uploads, reads, status polls and the box's loops run side by side).
// Locks are held briefly and never across network or disk waits, except the
// state stores' own locks around their file writes and the lock that
// serialises recoveries.
//
// Lifetimes: the host, the DHT, the local cache and the center client belong
// to the box and must outlive the Client. Every call that waits takes a
// Context and returns once it ends. Destroying the Client ends and joins the
// background tasks first.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/admission_errors.h"
#include "client/candidates.h"
#include "client/client_core.h"
#include "client/client_deps.h"
#include "client/file_reader.h"
#include "client/interfaces.h"
#include "client/manifest.h"
#include "client/manifest_store.h"
#include "client/peer_exchanges.h"
#include "client/reader.h"
#include "client/root_index.h"
#include "client/status.h"
#include "client/status_board.h"
#include "client/tuning.h"
#include "client/uploader.h"
#include "client/upkeep.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::client {

class Client {
 public:
  // Never fails. The replication and billing state files lie beside
  // deps.manifestDir ("replication.json", "billing.json"); a file that cannot
  // be loaded is logged and the client starts with an empty state bound to
  // the same path. The manifest directory is not created here.
  static std::unique_ptr<Client> New(ClientDeps deps);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- settings ----
  // Days <= 0 give seven days, days over kMaxCacheRetentionDays that many;
  // stored atomically.
  void SetCacheRetention(int64_t days) { reader_.SetCacheRetention(days); }
  util::Duration CacheRetention() const { return reader_.CacheRetention(); }
  int Replicas() const { return core_.replicas; }
  const std::filesystem::path& SyncFolder() const { return core_.syncFolder; }

  // ---- upload ----
  // Uploader::UploadFile, then the new file's status. A refusal is one of
  // the three admission errors, unchanged; read, encryption, cache and
  // manifest failures leave no manifest.
  util::Result<FileStatus> UploadFile(const util::Context& ctx, const std::string& name,
                                      ByteSource& r, int64_t sizeHint);
  // Every readable manifest, in ascending order of manifest file names.
  util::Result<std::vector<FileManifest>> ListManifests();

  // ---- providers ----
  // The roster's non-empty peer IDs.
  std::set<std::string> OfficialPeerIDs() const { return candidates_.OfficialPeerIDs(); }
  // Base58 peer ID -> provider flag of that peer's last stat answer.
  std::map<std::string, bool> KnownProviderPeers() const {
    return candidates_.KnownProviderPeers();
  }

  // ---- reading (Reader) ----
  util::Status FetchToWriter(const util::Context& ctx, const std::string& rel, ByteSink& w) {
    return reader_.FetchToWriter(ctx, rel, w);
  }
  util::Status Fetch(const util::Context& ctx, const std::string& rel,
                     const std::filesystem::path& outPath) {
    return reader_.Fetch(ctx, rel, outPath);
  }
  util::Status SyncToLocal(const util::Context& ctx, const std::string& rel) {
    return reader_.SyncToLocal(ctx, rel);
  }
  util::Result<int64_t> FileSize(const std::string& rel) { return reader_.FileSize(rel); }
  // The Client must outlive the reader.
  util::Result<std::unique_ptr<FileReader>> OpenFile(const util::Context& ctx,
                                                     const std::string& path) {
    return reader_.OpenFile(ctx, path);
  }
  util::Result<evictResult> ClearLocalCache() { return reader_.ClearLocalCache(); }

  // ---- running (Upkeep) ----
  // The client's life (Upkeep::Run): blocks until ctx ends. The Client must
  // outlive the call.
  util::Status Run(const util::Context& ctx) { return upkeep_.Run(ctx); }
  std::map<std::string, int64_t> SyncPending() const { return upkeep_.SyncPending(); }
  // Folders of the sync folder that the last walk could not read (relative
  // paths): their files wait, and every retry tick walks again.
  std::set<std::string> SkippedFolders() const { return upkeep_.SkippedFolders(); }

  // ---- deletion (Upkeep) ----
  util::Status DeleteFile(const util::Context& ctx, const std::string& path) {
    return upkeep_.DeleteFile(ctx, path);
  }
  util::Result<int> DeleteFolder(const util::Context& ctx, const std::string& folderPrefix) {
    return upkeep_.DeleteFolder(ctx, folderPrefix);
  }

  // ---- root index (RootIndex) ----
  util::Status PublishRootIndexNow(const util::Context& ctx) {
    return rootIndex_.PublishRootIndexNow(ctx);
  }
  util::Result<int> RecoverFromNetwork(const util::Context& ctx) {
    return rootIndex_.RecoverFromNetwork(ctx);
  }

  // ---- status ----
  util::Result<std::vector<FileStatus>> Statuses() { return status_.Statuses(); }
  // The snapshot of one running upload, if any runs.
  std::pair<UploadProgress, bool> CurrentUploadProgress() const {
    return uploader_.CurrentUploadProgress();
  }

  // ---- the components, for tests and tools ----
  // Each stays valid as long as the Client; see its header for its contract.
  manifestStore& manifests() { return core_.manifests; }
  Candidates& candidates() { return candidates_; }
  Uploader& uploader() { return uploader_; }
  Reader& reader() { return reader_; }
  RootIndex& rootIndex() { return rootIndex_; }
  Upkeep& upkeep() { return upkeep_; }
  StatusBoard& statusBoard() { return status_; }

 private:
  explicit Client(ClientDeps deps);

  // Built in this order and destroyed in reverse: the Upkeep's background
  // tasks end before anything they use goes.
  clientCore core_;
  peerExchanges exchanges_;
  Candidates candidates_;
  Uploader uploader_;
  Reader reader_;
  RootIndex rootIndex_;
  Upkeep upkeep_;
  StatusBoard status_;
};

}  // namespace lodestash::client
