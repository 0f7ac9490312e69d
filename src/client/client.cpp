// Building the client, its settings and its small in-memory tables.
#include "client/client.h"

#include "client/file_reader.h"
#include "client/scoped_timeout.h"
#include "client/sync_signal.h"

namespace lodestash::client {

namespace {

// Maps "/data/manifests" and "billing.json" to "/data/billing.json". As the path is resolved as
// text, a manifest folder that is a symbolic link gets its state files beside the link, not beside
// its target.
std::filesystem::path besideManifests(const std::filesystem::path& manifestDir, const char* name) {
  // Cleaned lexically: the manifest folder need not exist yet.
  return (manifestDir / ".." / name).lexically_normal();
}

// Saturates: days past the century cap would overflow the nanosecond count
// (and a cutoff in the future would evict every cached chunk).
util::Duration retentionOf(int64_t days) {
  // The clamp has to come before the multiplication. Seven days give 604800 s; the cap of 36500
  // days gives about 3.15e18 ns, which still fits a signed 64-bit count.
  if (days <= 0) days = kDefaultCacheRetentionDays;
  days = std::min(days, kMaxCacheRetentionDays);
  return std::chrono::seconds(days * 86400);
}

}  // namespace

std::unique_ptr<Client> Client::New(p2p::Host& h, std::shared_ptr<ProviderFinder> dht,
                                    Bytes signKey, Bytes key, std::filesystem::path syncFolder,
                                    int replicas, std::shared_ptr<storage::BlockStore> localCache,
                                    std::filesystem::path manifestDir,
                                    std::shared_ptr<const centerapi::Client> center,
                                    util::Duration economyInterval, int64_t cacheRetentionDays,
                                    util::Log log, Tuning tuning) {
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  auto c = std::unique_ptr<Client>(
      new Client(h, std::move(dht), std::move(signKey), std::move(key), std::move(syncFolder),
                 replicas, std::move(localCache), std::move(manifestDir), std::move(center),
                 economyInterval, std::move(log), tuning));
  c->SetCacheRetention(cacheRetentionDays);
  return c;
}

// Members are initialised in the order the header declares them, not in the order of this list.
// rootSeqPath_ and manifests_ read manifestDir_, key_ and log_ from the members, as the parameters
// have been moved from by then; those fields must stay declared ahead of them.
Client::Client(p2p::Host& h, std::shared_ptr<ProviderFinder> dht, Bytes signKey, Bytes key,
               std::filesystem::path syncFolder, int replicas,
               std::shared_ptr<storage::BlockStore> localCache, std::filesystem::path manifestDir,
               std::shared_ptr<const centerapi::Client> center, util::Duration economyInterval,
               util::Log log, Tuning tuning)
    : h_(h),
      dht_(std::move(dht)),
      signKey_(std::move(signKey)),
      key_(std::move(key)),
      syncFolder_(std::move(syncFolder)),
      replicas_(replicas <= 0 ? 1 : replicas),
      localCache_(std::move(localCache)),
      manifestDir_(std::move(manifestDir)),
      rootSeqPath_(besideManifests(manifestDir_, "rootindex_seq.txt")),
      log_(std::move(log)),
      center_(std::move(center)),
      economyInterval_(economyInterval <= util::Duration::zero() ? kDefaultEconomyInterval
                                                                 : economyInterval),
      manifests_(manifestDir_, key_, log_),
      tuning_(tuning),
      syncSignal_(std::make_unique<syncSignal>(tuning.syncDebounce)) {
  // The life context hangs from Background rather than from a caller's context, so the destructor
  // can end it through endLife_ whether or not Run was called.
  std::tie(life_, endLife_) = util::WithCancel(util::Context::Background());
  auto replPath = besideManifests(manifestDir_, "replication.json");
  if (auto r = loadReplicationState(replPath)) {
    repl_ = std::move(*r);
  } else {
    // New has no way to return an error, so a failed load shows up in the log alone.
    log_("client: load replication state failed, starting fresh: {}", r.error());
    repl_ = std::make_unique<replicationState>(replPath, ReplicationTable{});
  }
  auto billPath = besideManifests(manifestDir_, "billing.json");
  if (auto b = loadBillingState(billPath)) {
    billing_ = std::move(*b);
  } else {
    log_("client: load billing state failed, starting fresh: {}", b.error());
    billing_ = std::make_unique<billingState>(billPath, std::map<std::string, std::string>{});
  }
  releaseActions act;
  // The releaser knows holders by the text of their peer ID. This action parses it, connects if
  // needed and hands over to the deleteOn method; text that does not parse comes back as an error
  // before any network use.
  act.deleteOn = [this](const util::Context& ctx, const std::string& peer,
                        const std::string& hash) -> util::Status {
    auto pid = p2p::PeerId::Parse(peer);
    if (!pid) return util::Error::Wrap(pid.error(), "peer id");
    if (h_.ConnectednessTo(*pid) != p2p::Connectedness::Connected) {
      // The timeout covers the connect alone, as it ends with this block; the delete below runs
      // under the caller's ctx. The connect result is dropped because the delete is tried either
      // way and its status is the one reported.
      scopedTimeout t(ctx, tuning_.holderConnectTimeout);
      (void)h_.Connect(t.ctx(), p2p::AddrInfo{*pid, {}});
    }
    return deleteOn(ctx, *pid, hash);
  };
  // Without a center closeLease keeps its default value, so code that calls the action has to
  // allow for it being unset.
  if (center_) {
    act.closeLease = [this](const util::Context& ctx, const std::string& lease) -> util::Status {
      LS_TRY_STATUS(center_->Close(ctx, lease));
      return util::Ok();
    };
  }
  // Built last because it takes the two state stores and the cache by dereferencing them: the
  // stores must be set by now, and localCache may not be null, unlike dht and center.
  releaser_ = std::make_unique<chunkReleaser>(*repl_, *billing_, *localCache_, std::move(act), log_);
}

Client::~Client() {
  // Ends the background tasks Run started (also those that outlived a Run
  // that returned early) and waits for them.
  endLife_();
  std::vector<std::thread> loops;
  {
    // The threads are moved out under the lock and joined after it is dropped, so a task that
    // needs runMu_ on its way out cannot block the join. endLife_ has to come first, or the joins
    // would wait for loops that run until their context ends.
    std::lock_guard lock(runMu_);
    loops.swap(loops_);
  }
  for (auto& t : loops) t.join();
}

void Client::SetCacheRetention(int64_t days) { cacheRetention_.store(retentionOf(days).count()); }

void Client::setInsufficientBalance(bool v) {
  std::lock_guard lock(balanceMu_);
  insufficientBalance_ = v;
}

bool Client::hasInsufficientBalance() const {
  std::lock_guard lock(balanceMu_);
  return insufficientBalance_;
}

util::Result<std::vector<FileManifest>> Client::ListManifests() {
  LS_TRY(auto list, manifests_.List());
  std::vector<FileManifest> out;
  out.reserve(list.size());
  // Each manifest is copied, so the caller owns the result; listManifests() avoids that cost.
  for (const auto& m : list) out.push_back(*m);
  return out;
}

// The record is shared between the table and the caller, who can go on using it after finishUpload
// has erased the entry. Starting the same path again puts a new record in the table.
std::shared_ptr<uploadProgress> Client::startUpload(const std::string& rel) {
  auto up = std::make_shared<uploadProgress>();
  std::lock_guard lock(uploadMu_);
  uploads_[rel] = up;
  return up;
}

std::shared_ptr<uploadProgress> Client::uploadFor(const std::string& rel) const {
  std::lock_guard lock(uploadMu_);
  auto it = uploads_.find(rel);
  return it == uploads_.end() ? nullptr : it->second;
}

void Client::finishUpload(const std::string& rel) {
  std::lock_guard lock(uploadMu_);
  uploads_.erase(rel);
}

void Client::startDownload(const std::string& rel, int64_t totalChunks) {
  auto d = std::make_shared<downloadProgress>();
  // The total is set before the record enters the table, so a reader that finds the entry never
  // sees it without its total.
  d->total = totalChunks;
  std::lock_guard lock(downloadMu_);
  downloads_[rel] = d;
}

void Client::advanceDownload(const std::string& rel) {
  std::shared_ptr<downloadProgress> d;
  {
    std::lock_guard lock(downloadMu_);
    auto it = downloads_.find(rel);
    // A chunk that arrives for a path with no entry, for instance after finishDownload, is
    // ignored.
    if (it == downloads_.end()) return;
    d = it->second;
  }
  // The count is atomic and the local pointer keeps the record alive, so this step needs no lock
  // even if the entry is erased meanwhile.
  d->fetched.fetch_add(1);
}

void Client::finishDownload(const std::string& rel) {
  std::lock_guard lock(downloadMu_);
  downloads_.erase(rel);
}

Client::downloadState Client::downloadProgressFor(const std::string& rel) const {
  std::lock_guard lock(downloadMu_);
  auto it = downloads_.find(rel);
  if (it == downloads_.end()) return {};
  // With 2 of 5 chunks fetched this gives {2, 5, true}. The flag tells a running download of an
  // empty file, {0, 0, true}, from no download at all.
  return {it->second->fetched.load(), it->second->total, true};
}

std::map<std::string, bool> Client::KnownProviderPeers() const {
  std::lock_guard lock(peerStatMu_);
  // Returns a copy made under the lock, so the caller can walk it while probes go on recording
  // answers.
  return peerStat_;
}

void Client::recordPeerStat(const p2p::PeerId& pid, bool provider) {
  std::lock_guard lock(peerStatMu_);
  peerStat_[pid.ToString()] = provider;
}

// Repeating a call with the same flag changes nothing: the set holds a hash once, and erasing an
// absent one has no effect.
void Client::setNoCapacity(const std::string& hash, bool noCapacity) {
  std::lock_guard lock(noCapacityMu_);
  if (noCapacity) {
    noCapacity_.insert(hash);
  } else {
    noCapacity_.erase(hash);
  }
}

bool Client::hasNoCapacity(const std::string& hash) const {
  std::lock_guard lock(noCapacityMu_);
  return noCapacity_.count(hash) > 0;
}

}  // namespace lodestash::client
