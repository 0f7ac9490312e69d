// Stopping a box, the stores it opens on demand, its settings and status.
#include "node/node.h"

#include <string>

#include "client/interfaces.h"
#include "p2p/core/reachability.h"

namespace lodestash::node {

namespace fs = std::filesystem;

namespace {

// The owner table of a provider store: beside the folder, named after its
// cleaned path.
fs::path ownersPathFor(const fs::path& folder) {
  // Example: "/data/./box/" normalizes to "/data/box/", loses the slash and gives
  // "/data/box.owners.json". With the slash left on, the table would land inside the folder, and
  // two spellings of one folder would get different tables.
  std::string clean = folder.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean + ".owners.json";
}

}  // namespace

Node::~Node() {
  Stop();
  // Must come before the joins: tasks bound to objCtx_ outlive Stop, and joining them would
  // otherwise wait for their own deadlines.
  objCancel_();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
  // The client's loops and the provider's tasks end as they go; the host
  // they use goes last.
  {
    std::lock_guard lock(mu_);
    cl_.reset();
  }
  prov_.reset();
  mdnsSvc_.reset();
  dht_.reset();
  h_.reset();
}

void Node::Stop() {
  // The exchange lets one caller through. A second call, even a concurrent one, returns at once
  // and may do so before the closes below have finished.
  if (stopped_.exchange(true)) return;
  cancel_();
  if (mdnsSvc_) mdnsSvc_->Close();
  if (dht_) dht_->Close();
  h_->Close();
}

void Node::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back(std::move(fn));
}

// Takes mu_, which is not recursive, so it must not be called with the box lock held. The returned
// reference stays usable after cl_ changes.
std::shared_ptr<client::Client> Node::currentClient() const {
  std::lock_guard lock(mu_);
  return cl_;
}

std::shared_ptr<client::Client> Node::clientForTest() const { return currentClient(); }

std::shared_ptr<const centerapi::Client> Node::currentCenter() const {
  std::lock_guard lock(mu_);
  return center_;
}

bool Node::hasCenterClient() const { return currentCenter() != nullptr; }

config::Config Node::Config() const {
  std::lock_guard lock(mu_);
  return *cfg_;
}

util::Status Node::saveConfig(const config::Config& copy) { return config::Save(copy, dir_); }

// ---- stores ----

util::Status Node::enableProvider(const fs::path& folder, int64_t capacityBytes) {
  if (!prov_) return ErrFetchOnly;
  // The store counts differently from this method: there -1 is unlimited and 0 accepts nothing
  // new. So an argument of 0 becomes -1, while 500 stays 500.
  auto store = storage::BlockStore::Open(folder, capacityBytes == 0 ? -1 : capacityBytes);
  if (!store) return util::Error::Wrap(store.error(), "open provide folder");
  std::shared_ptr<storage::BlockStore> s = std::move(*store);
  {
    std::lock_guard lock(mu_);
    provStore_ = s;
  }
  prov_->SetStore(s, ownersPathFor(folder));
  log_("providing storage at {}", folder.string());
  return util::Ok();
}

util::Result<std::shared_ptr<storage::BlockStore>> Node::ensureProviderStore() {
  if (!prov_) return ErrFetchOnly;
  {
    std::lock_guard lock(mu_);
    if (provStore_) return provStore_;
  }
  const fs::path folder = dir_ / "provided";
  // Opened at capacity 0, so nothing new is accepted until SetProviderCapacity sets an amount. The
  // open runs outside the box lock to keep disk work from blocking other calls, which is why
  // provStore_ is checked again below.
  auto opened = storage::BlockStore::Open(folder, 0);
  if (!opened) return util::Error::Wrap(opened.error(), "open provided folder");
  std::shared_ptr<storage::BlockStore> s = std::move(*opened);
  {
    std::lock_guard lock(mu_);
    // Another first call won the race: its store is the one.
    if (provStore_) return provStore_;
    provStore_ = s;
  }
  prov_->SetStore(s, ownersPathFor(folder));
  return s;
}

util::Result<std::shared_ptr<storage::BlockStore>> Node::ensureLocalCache() {
  auto cache = openLocalCache();
  if (!cache) return util::Error::Wrap(cache.error(), "open local cache");
  return cache;
}

util::Result<std::shared_ptr<storage::BlockStore>> Node::openLocalCache() {
  // Held across the open, so two first callers cannot both open the folder; ensureProviderStore
  // settles the same race with a second check instead.
  std::lock_guard lock(mu_);
  if (localCache_) return localCache_;
  LS_TRY(localCache_, storage::BlockStore::Open(dir_ / "cache", -1));
  return localCache_;
}

std::shared_ptr<client::Client> Node::newClient(std::shared_ptr<storage::BlockStore> cache,
                                                const std::string& syncFolder, int replicas) {
  int64_t retentionDays;
  std::shared_ptr<const centerapi::Client> center;
  {
    std::lock_guard lock(mu_);
    retentionDays = cfg_->CacheRetentionDays;
    center = center_;
  }
  client::ClientDeps deps;
  // A plain pointer: the client does not own the host, so the destructor has to drop cl_ before
  // h_.
  deps.host = h_.get();
  if (dht_) deps.dht = std::make_shared<client::DHTProviderFinder>(dht_);
  if (signKey_) deps.signKey = *signKey_;
  deps.masterKey = key_;
  deps.syncFolder = syncFolder;
  deps.replicas = replicas;
  deps.localCache = cache;
  deps.manifestDir = dir_ / "manifests";
  deps.center = center;
  deps.economyInterval = economyInterval_;
  deps.cacheRetentionDays = retentionDays;
  deps.log = log_;
  deps.tuning = opts_.clientTuning;
  return client::Client::New(std::move(deps));
}

util::Status Node::startClient(const std::string& syncFolder, int replicas) {
  LS_TRY(auto cache, ensureLocalCache());
  std::shared_ptr<client::Client> cl = newClient(std::move(cache), syncFolder, replicas);

  // A child of the box lifetime: Stop ends it through ctx_, while a later startClient ends just
  // this client through clCancel_.
  auto [cctx, ccancel] = util::WithCancel(ctx_);
  util::CancelFunc previous;
  {
    std::lock_guard lock(mu_);
    cl_ = cl;
    // Swapped under the same lock as cl_, so the stored cancel function belongs to the stored
    // client. The old one is called after the lock is released.
    previous = std::exchange(clCancel_, ccancel);
  }
  if (previous) previous();

  // The task holds its own reference, so a replaced client lives at least until its Run returns.
  spawn([cl, cctx = cctx, log = log_] {
    auto st = cl->Run(cctx);
    if (!st) log("client stopped: {}", st.error());
  });
  if (!syncFolder.empty()) log_("syncing folder {} (replicas={})", syncFolder, replicas);
  return util::Ok();
}

// ---- settings ----

util::Status Node::SetProviderCapacity(bool enabled, int64_t capacityBytes) {
  if (capacityBytes < 0) return util::Error::New("capacity must be >= 0");
  LS_TRY(auto store, ensureProviderStore());
  // Example: SetProviderCapacity(false, 500) sets the store to 0 but saves 500, so the amount
  // survives switching off while Status reports 0. The store changes before the save, so a failed
  // save leaves the new capacity in force.
  store->SetCapacity(enabled ? capacityBytes : 0);
  config::Config copy;
  {
    std::lock_guard lock(mu_);
    cfg_->ProvideEnabled = enabled;
    cfg_->ProvideCapacityBytes = capacityBytes;
    copy = *cfg_;
  }
  return saveConfig(copy);
}

util::Status Node::SetCacheRetentionDays(int64_t days) {
  if (days < 0) return util::Error::New("retention days must be >= 0");
  config::Config copy;
  std::shared_ptr<client::Client> cl;
  {
    std::lock_guard lock(mu_);
    cfg_->CacheRetentionDays = days;
    copy = *cfg_;
    cl = cl_;
  }
  // The client maps 0 to its default of seven days.
  if (cl) cl->SetCacheRetention(days);
  return saveConfig(copy);
}

util::Result<client::evictResult> Node::ClearLocalCache() {
  auto cl = currentClient();
  if (!cl) return client::evictResult{};
  return cl->ClearLocalCache();
}

// ---- status ----

node::Status Node::Status() {
  config::Config cfg;
  std::shared_ptr<storage::BlockStore> provStore, cache;
  std::shared_ptr<client::Client> cl;
  {
    // The guarded state is copied in one go, so the calls into the client, the stores and the host
    // below run without the box lock.
    std::lock_guard lock(mu_);
    cfg = *cfg_;
    provStore = provStore_;
    cache = localCache_;
    cl = cl_;
  }
  std::map<std::string, bool> probed;
  std::set<std::string> official;
  if (cl) {
    probed = cl->KnownProviderPeers();
    official = cl->OfficialPeerIDs();
  }

  node::Status s;
  s.PeerID = h_->ID().ToString();
  for (const p2p::Multiaddr& a : h_->Addrs()) s.ListenAddrs.push_back(a.ToString());
  std::map<std::string, size_t> at;  // peer ID -> index in s.Peers
  for (const p2p::PeerConnInfo& c : h_->Peers()) {
    std::string id = c.peer.ToString();
    // A peer can have several connections. For connections A, B, A the map gives A index 0 and B
    // index 1; the third emplace finds A, fresh is false, and only its address and kind are added
    // to s.Peers[0].
    auto [it, fresh] = at.emplace(id, s.Peers.size());
    if (fresh) {
      PeerInfo p;
      p.ID = id;
      // ProviderChecked separates a peer that was probed and is no provider from one that has no
      // probe result yet.
      if (auto pr = probed.find(id); pr != probed.end()) {
        p.ProviderChecked = true;
        p.Provider = pr->second;
      }
      p.Official = official.contains(id);
      // An official peer is not also marked as coordinator, even when the bootstrap roster holds
      // it. Without a client the official set is empty, so a connected roster peer then shows as
      // coordinator.
      p.IsCoordinator = bootstrapPeerIDs_.contains(id) && !p.Official;
      if (p.Provider) ++s.ProviderPeerCount;
      s.Peers.push_back(std::move(p));
    }
    s.Peers[it->second].Addrs.push_back(c.remoteAddr);
    // Pushed in step with Addrs, so the same index in both lists describes one connection.
    s.Peers[it->second].ConnKinds.push_back(p2p::ConnKindName(c.kind));
  }
  s.Reachability = p2p::ReachabilityName(h_->LocalReachability());
  s.UptimeSecs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count();
  s.SpaceFolder = (dir_ / "cache").string();
  if (cache) s.SpaceUsedBytes = cache->Usage().used;
  s.CacheRetentionDays = cfg.CacheRetentionDays;
  s.ProviderEnabled = cfg.ProvideEnabled;
  s.ProviderCapacityBytes = cfg.ProvideEnabled ? cfg.ProvideCapacityBytes : 0;
  if (provStore) s.ProviderUsedBytes = provStore->Usage().used;
  s.SyncFolder = cfg.SyncFolder;
  s.Replicas = cfg.Replicas;
  if (cl) {
    if (auto files = cl->Statuses()) s.Files = std::move(*files);
    if (auto [up, running] = cl->CurrentUploadProgress(); running) s.CurrentUpload = std::move(up);
  }
  return s;
}

util::Result<node::EconomyStatus> Node::EconomyStatus(const util::Context& ctx) {
  auto center = currentCenter();
  if (!center) return ErrCenterNotConfigured;
  auto bal = center->Balance(ctx, center->Pubkey());
  // Mapped by hand here, since withCenter is local to forwarding.cpp.
  if (!bal) return wrapCenterErr(bal.error());
  return node::EconomyStatus{center->Pubkey(), bal->spendable, bal->pending_deposits_total};
}

}  // namespace lodestash::node
