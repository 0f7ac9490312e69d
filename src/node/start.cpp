// Starting a box: the pieces every box has, the full box that `run` and the
// web UI use, and the fetch-only box of `get`.
#include <string>

#include "crypto/identity.h"
#include "node/node.h"
#include "p2p/discovery/rendezvous.h"
#include "p2p/stack/stack.h"
#include "provider/center_leases.h"
#include "provider/dht_announcer.h"
#include "selfupdate/version.h"

namespace lodestash::node {

namespace fs = std::filesystem;

// Builds what both kinds of box share: identity, roster, host, and a Node that holds them.
// Identity and host come before the Node exists, so a failure there returns with no background
// task to stop. The caller starts the tasks afterwards.
util::Result<std::unique_ptr<Node>> Node::assemble(const fs::path& dataDir,
                                                   std::shared_ptr<config::Config> cfg,
                                                   Bytes masterKey, bool withRoster, util::Log log,
                                                   Options opts) {
  // The identify agent of every host of this process names this release.
  p2p::SetDefaultAgentVersion("lodestash/" + std::string(selfupdate::kVersion));
  // A caller may pass no settings at all; the box then runs on the defaults.
  if (!cfg) cfg = std::make_shared<config::Config>();
  const config::Config settings = *cfg;  // nobody else holds the record's lock yet

  LS_TRY(Bytes identity, crypto::LoadOrCreate(dataDir));

  // The roster is needed before the host, which takes it at creation. A center that cannot be
  // reached leaves it empty and does not fail the start.
  std::vector<p2p::AddrInfo> roster;
  if (withRoster) {
    roster = fetchOfficialRosterForBootstrap(settings.CenterURL, log, opts.bootstrapFetchTimeout);
  }

  const int port = static_cast<int>(settings.ListenPort);
  // A host maker given in the options replaces the normal one and receives the same arguments, so
  // both must cope with an empty roster.
  util::Result<std::unique_ptr<p2p::Host>> host =
      opts.newHost ? opts.newHost(identity, port, roster, log)
                   : p2p::NewBoxHost(identity, port, roster, log);
  if (!host) return host.error();

  auto n = std::unique_ptr<Node>(new Node());
  n->dir_ = dataDir;
  n->log_ = log;
  n->h_ = std::move(*host);
  for (const p2p::AddrInfo& r : roster) n->bootstrapPeerIDs_.insert(r.id.ToString());
  // The two contexts are independent, so cancelling one leaves the other running. Discovery, the
  // DHT and the startup self-check run under ctx_, the account registration under objCtx_.
  std::tie(n->ctx_, n->cancel_) = util::WithCancel(util::Context::Background());
  std::tie(n->objCtx_, n->objCancel_) = util::WithCancel(util::Context::Background());
  n->startedAt_ = std::chrono::steady_clock::now();
  n->cfg_ = cfg;
  n->key_ = std::move(masterKey);
  // Moved last, because the fetch timeout and the host maker are read from opts further up.
  n->opts_ = std::move(opts);
  return n;
}

// The task holds a plain pointer to the host, so it has to end before h_ is destroyed. It ends
// when ctx_ is cancelled; the directory, the log and the context are its own copies.
void Node::startRendezvous(fs::path dir, util::Duration interval) {
  spawn([h = h_.get(), ctx = ctx_, dir = std::move(dir), interval, log = log_] {
    auto st = p2p::RendezvousDiscovery(ctx, *h, dir, interval, log);
    if (!st) log("rendezvous discovery stopped: {}", st.error());
  });
}

// Only a failure in assemble makes this fail. Trouble with mDNS, the DHT, the registration, the
// client or the provider is logged and the box runs without that piece. The order counts: the DHT
// and the center client must exist before the provider is made from them, and the provider before
// it is enabled.
util::Result<std::unique_ptr<Node>> Node::Start(const fs::path& dataDir,
                                                std::shared_ptr<config::Config> cfg,
                                                Bytes masterKey, std::optional<Bytes> signKey,
                                                fs::path rendezvousDir,
                                                util::Duration economyInterval, util::Log log,
                                                Options opts) {
  LS_TRY(std::unique_ptr<Node> n,
         assemble(dataDir, std::move(cfg), std::move(masterKey), true, log, std::move(opts)));
  // A copy taken once, so the decisions below rest on the same values even if a setting changes
  // meanwhile.
  const config::Config settings = n->Config();
  n->signKey_ = std::move(signKey);
  n->economyInterval_ = economyInterval;

  if (n->opts_.mdns) {
    auto m = p2p::StartMDNS(*n->h_, log);
    if (m) {
      n->mdnsSvc_ = std::move(*m);
    } else {
      log("mdns discovery unavailable: {}", m.error());
    }
  }

  if (!rendezvousDir.empty()) n->startRendezvous(std::move(rendezvousDir), kRendezvousInterval);

  auto dht = p2p::StartDHT(n->ctx_, *n->h_, log);
  if (dht) {
    n->dht_ = std::shared_ptr<p2p::DHT>(std::move(*dht));
  } else {
    log("dht unavailable, falling back to mDNS/rendezvous only: {}", dht.error());
  }

  Bytes signPub;
  // The public key is the last 32 bytes of the signing key: bytes 32 to 63 of a 64-byte Ed25519
  // key. Without a signing key signPub stays empty.
  if (n->signKey_) signPub.assign(n->signKey_->end() - 32, n->signKey_->end());

  std::shared_ptr<const centerapi::Client> center;
  if (!settings.CenterURL.empty() && n->signKey_) {
    center = std::make_shared<centerapi::Client>(settings.CenterURL, *n->signKey_);
    {
      // The block ends the lock before the task is spawned, so mu_ is held for the assignment
      // alone.
      std::lock_guard lock(n->mu_);
      n->center_ = center;
    }
    // Done in the background so that a slow center does not hold up the start. The task shares
    // ownership of the client and so can use it until it finishes, within kRegisterTimeout.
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
  // Pieces that are not available stay null: dht when the DHT did not start, center and accounts
  // when there is no center client. The last two are one shared object in two roles.
  provider::ProviderDeps provDeps;
  provDeps.host = n->h_.get();
  provDeps.rootIndexPath = dataDir / "rootindex_store.json";
  if (n->dht_) provDeps.dht = std::make_shared<provider::DHTAnnouncer>(n->dht_);
  provDeps.center = centerView;
  provDeps.signPubKey = signPub;
  provDeps.economyInterval = economyInterval;
  provDeps.log = log;
  provDeps.accounts = centerView;
  n->prov_ = provider::Provider::New(std::move(provDeps));

  auto started = n->startClient(settings.SyncFolder, static_cast<int>(settings.Replicas));
  if (!started) {
    log("start client failed: {}", started.error());
  } else if (auto cl = n->currentClient()) {
    // The task holds its own reference to the client, which stays valid even if the node drops its
    // own. The check may wait for the network, so it runs beside the start with a time limit.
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
  // A configured folder wins and does not depend on the flag. With the flag alone, the same call
  // that a later change of settings uses opens the store in its default place.
  if (!settings.ProvideFolder.empty()) {
    prov = n->enableProvider(settings.ProvideFolder, settings.ProvideCapacityBytes);
  } else if (settings.ProvideEnabled) {
    prov = n->SetProviderCapacity(true, settings.ProvideCapacityBytes);
  }
  if (!prov) log("enable provider failed: {}", prov.error());

  return n;
}

// Works on its own copy of cfg, so the caller's settings are not shared with the node. Passing
// false to assemble skips the roster fetch. Unlike in Start, a local cache that cannot be opened
// is an error here, since a box made for reading is of no use without a client.
util::Result<std::unique_ptr<Node>> Node::StartForFetch(const util::Context& ctx,
                                                        const fs::path& dataDir,
                                                        const config::Config& cfg, Bytes masterKey,
                                                        fs::path rendezvousDir, util::Log log,
                                                        Options opts) {
  LS_TRY(std::unique_ptr<Node> n, assemble(dataDir, std::make_shared<config::Config>(cfg),
                                           std::move(masterKey), false, log, std::move(opts)));
  if (!rendezvousDir.empty()) {
    n->startRendezvous(std::move(rendezvousDir), kFetchRendezvousInterval);
  }
  // Gives discovery time to find other boxes before the first read. An ended ctx cuts the wait
  // short and is not treated as a failure, so the box is still returned.
  ctx.SleepFor(kFetchDiscoveryWait);

  LS_TRY(auto cache, n->openLocalCache());
  // newClient is used directly, not startClient as in Start: this client reads on request and does
  // not begin to synchronise the folder it is given.
  auto cl = n->newClient(std::move(cache), cfg.SyncFolder, static_cast<int>(cfg.Replicas));
  {
    std::lock_guard lock(n->mu_);
    n->cl_ = std::move(cl);
  }
  return n;
}

}  // namespace lodestash::node
