// Start and Stop of a box, and the stores it opens on demand.
#include "node/node.h"

#include <string>

#include "client/interfaces.h"
#include "crypto/identity.h"
#include "p2p/core/reachability.h"
#include "p2p/discovery/rendezvous.h"
#include "p2p/stack/stack.h"
#include "provider/center_leases.h"
#include "provider/dht_announcer.h"
#include "selfupdate/version.h"

namespace lodestash::node {

namespace fs = std::filesystem;

namespace {

// The owner table of a provider store: beside the folder, named after its
// cleaned path.
fs::path ownersPathFor(const fs::path& folder) {
  std::string clean = folder.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean + ".owners.json";
}

}  // namespace

util::Result<std::unique_ptr<Node>> Node::Start(const fs::path& dataDir,
                                                std::shared_ptr<config::Config> cfg,
                                                Bytes masterKey, std::optional<Bytes> signKey,
                                                fs::path rendezvousDir,
                                                util::Duration economyInterval, util::Log log,
                                                Options opts) {
  // The identify agent of every host of this process names this release.
  p2p::SetDefaultAgentVersion("lodestash/" + std::string(selfupdate::kVersion));
  if (!cfg) cfg = std::make_shared<config::Config>();
  const config::Config settings = *cfg;  // nobody else holds the record's lock yet

  LS_TRY(Bytes identity, crypto::LoadOrCreate(dataDir));

  std::vector<p2p::AddrInfo> roster =
      fetchOfficialRosterForBootstrap(settings.CenterURL, log, opts.bootstrapFetchTimeout);

  const int port = static_cast<int>(settings.ListenPort);
  util::Result<std::unique_ptr<p2p::Host>> host =
      opts.newHost ? opts.newHost(identity, port, roster, log)
                   : p2p::NewBoxHost(identity, port, roster, log);
  if (!host) return host.error();

  auto n = std::unique_ptr<Node>(new Node());
  n->dir_ = dataDir;
  n->log_ = log;
  n->h_ = std::move(*host);
  for (const p2p::AddrInfo& r : roster) n->bootstrapPeerIDs_.insert(r.id.ToString());
  std::tie(n->ctx_, n->cancel_) = util::WithCancel(util::Context::Background());
  std::tie(n->objCtx_, n->objCancel_) = util::WithCancel(util::Context::Background());
  n->startedAt_ = std::chrono::steady_clock::now();
  n->cfg_ = cfg;
  n->key_ = std::move(masterKey);
  n->signKey_ = std::move(signKey);
  n->economyInterval_ = economyInterval;
  n->opts_ = std::move(opts);

  if (n->opts_.mdns) {
    auto m = p2p::StartMDNS(*n->h_, log);
    if (m) {
      n->mdnsSvc_ = std::move(*m);
    } else {
      log("mdns discovery unavailable: {}", m.error());
    }
  }

  if (!rendezvousDir.empty()) {
    n->spawn([h = n->h_.get(), ctx = n->ctx_, dir = std::move(rendezvousDir), log] {
      auto st = p2p::RendezvousDiscovery(ctx, *h, dir, kRendezvousInterval, log);
      if (!st) log("rendezvous discovery stopped: {}", st.error());
    });
  }

  auto dht = p2p::StartDHT(n->ctx_, *n->h_, log);
  if (dht) {
    n->dht_ = std::shared_ptr<p2p::DHT>(std::move(*dht));
  } else {
    log("dht unavailable, falling back to mDNS/rendezvous only: {}", dht.error());
  }

  Bytes signPub;
  if (n->signKey_) signPub.assign(n->signKey_->end() - 32, n->signKey_->end());

  std::shared_ptr<const centerapi::Client> center;
  if (!settings.CenterURL.empty() && n->signKey_) {
    center = std::make_shared<centerapi::Client>(settings.CenterURL, *n->signKey_);
    {
      std::lock_guard lock(n->mu_);
      n->center_ = center;
    }
    n->spawn([center, ctx = n->objCtx_, log] {
      auto [rctx, cancel] = util::WithTimeout(ctx, kRegisterTimeout);
      auto r = center->Register(rctx);
      cancel();
      if (!r) log("center: register account failed (will retry via later use): {}", r.error());
    });
  }

  // With a center, it is both the source of the provider's leases and of the
  // accounts whose root indexes the provider keeps.
  auto centerView = center ? std::make_shared<provider::CenterLeases>(center) : nullptr;
  n->prov_ =
      provider::Provider::New(*n->h_, nullptr, fs::path(), dataDir / "rootindex_store.json",
                              n->dht_ ? std::make_shared<provider::DHTAnnouncer>(n->dht_) : nullptr,
                              centerView, signPub, economyInterval, log, {}, centerView);

  auto started = n->startClient(settings.SyncFolder, static_cast<int>(settings.Replicas));
  if (!started) {
    log("start client failed: {}", started.error());
  } else if (auto cl = n->currentClient()) {
    n->spawn([cl, ctx = n->ctx_, log] {
      auto [cctx, cancel] = util::WithTimeout(ctx, kSelfCheckTimeout);
      auto restored = cl->RecoverFromNetwork(cctx);
      cancel();
      if (!restored) {
        log("startup root-index self-check failed: {}", restored.error());
      } else if (*restored > 0) {
        log("startup root-index self-check: restored {} file(s) missing from local state",
            *restored);
      }
    });
  }

  util::Status prov = util::Ok();
  if (!settings.ProvideFolder.empty()) {
    prov = n->enableProvider(settings.ProvideFolder, settings.ProvideCapacityBytes);
  } else if (settings.ProvideEnabled) {
    prov = n->SetProviderCapacity(true, settings.ProvideCapacityBytes);
  }
  if (!prov) log("enable provider failed: {}", prov.error());

  return n;
}

Node::~Node() {
  Stop();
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
  {
    std::lock_guard lock(mu_);
    if (provStore_) return provStore_;
  }
  const fs::path folder = dir_ / "provided";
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
  std::lock_guard lock(mu_);
  if (localCache_) return localCache_;
  auto opened = storage::BlockStore::Open(dir_ / "cache", -1);
  if (!opened) return util::Error::Wrap(opened.error(), "open local cache");
  localCache_ = std::move(*opened);
  return localCache_;
}

util::Status Node::startClient(const std::string& syncFolder, int replicas) {
  LS_TRY(auto cache, ensureLocalCache());
  int64_t retentionDays;
  std::shared_ptr<const centerapi::Client> center;
  {
    std::lock_guard lock(mu_);
    retentionDays = cfg_->CacheRetentionDays;
    center = center_;
  }
  std::shared_ptr<client::Client> cl = client::Client::New(
      *h_, dht_ ? std::make_shared<client::DHTProviderFinder>(dht_) : nullptr,
      signKey_ ? *signKey_ : Bytes{}, key_, syncFolder, replicas, cache, dir_ / "manifests", center,
      economyInterval_, retentionDays, log_, opts_.clientTuning);

  auto [cctx, ccancel] = util::WithCancel(ctx_);
  util::CancelFunc previous;
  {
    std::lock_guard lock(mu_);
    cl_ = cl;
    previous = std::exchange(clCancel_, ccancel);
  }
  if (previous) previous();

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
    auto [it, fresh] = at.emplace(id, s.Peers.size());
    if (fresh) {
      PeerInfo p;
      p.ID = id;
      if (auto pr = probed.find(id); pr != probed.end()) {
        p.ProviderChecked = true;
        p.Provider = pr->second;
      }
      p.Official = official.contains(id);
      p.IsCoordinator = bootstrapPeerIDs_.contains(id) && !p.Official;
      if (p.Provider) ++s.ProviderPeerCount;
      s.Peers.push_back(std::move(p));
    }
    s.Peers[it->second].Addrs.push_back(c.remoteAddr);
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
  if (!bal) return wrapCenterErr(bal.error());
  return node::EconomyStatus{center->Pubkey(), bal->spendable, bal->pending_deposits_total};
}

}  // namespace lodestash::node
