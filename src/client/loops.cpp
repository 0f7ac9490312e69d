// Run and the background tasks of a running client: cache retention, the
// retry loop (lease upkeep, top-up of every manifest, root index
// publication), peer probing, and with a center the billing loop (roster
// refresh, lease upkeep).
//
// Every task is a thread bound to a context that ends with Run's context or
// with the client. A failure inside one round of a task, thrown or returned,
// is logged and the task goes on with its next round: no task can take the
// box down.
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "client/sync_signal.h"
#include "client/sync_walk.h"
#include "client/upkeep.h"
#include "platform/folder_watcher.h"
#include "util/atomic_file.h"
#include "util/format.h"

namespace lodestash::client {

namespace {

// Runs one round of a task, logging whatever escapes it.
template <class F>
void guarded(const util::Log& log, const char* what, F&& round) {
  try {
    round();
  } catch (const std::exception& e) {
    log("client: {} failed: {}", what, e.what());
  } catch (...) {
    log("client: {} failed: unknown exception", what);
  }
}

// The task's round once per interval, the first after one interval, until
// ctx ends.
template <class F>
void every(const util::Context& ctx, util::Duration interval, const util::Log& log,
           const char* what, F&& round) {
  while (ctx.SleepFor(interval)) guarded(log, what, round);
}

// A cancelled lease (a placement never confirmed) pays for no copy either.
bool endsLease(const std::string& status) {
  return status == "exhausted" || status == "closed" || status == "not_found" ||
         status == "cancelled";
}

}  // namespace

Upkeep::Upkeep(clientCore& core, Candidates& candidates, Uploader& uploader, Reader& reader,
               RootIndex& rootIndex)
    : core_(core),
      candidates_(candidates),
      uploader_(uploader),
      reader_(reader),
      rootIndex_(rootIndex),
      syncSignal_(std::make_unique<syncSignal>(core.tuning.syncDebounce)) {
  std::tie(life_, endLife_) = util::WithCancel(util::Context::Background());
}

Upkeep::~Upkeep() {
  endLife_();
  std::vector<std::thread> loops;
  {
    std::lock_guard lock(runMu_);
    loops.swap(loops_);
  }
  for (auto& t : loops) t.join();
}

util::Status Upkeep::Run(const util::Context& ctx) {
  {
    std::lock_guard lock(runMu_);
    if (runStarted_) return util::Error::New("client already running");
    runStarted_ = true;
  }
  if (auto st = util::MakeDirs(core_.manifestDir, 0700); !st) {
    return util::Error::Wrap(st.error(), "create manifest dir");
  }

  // The tasks share one context that ends with ctx or with the client; the
  // last task to finish releases it.
  auto tasks = std::make_shared<util::LinkedContext>(ctx, life_);
  // A loop that throws is logged and started again after its interval.
  auto start = [&](const char* what, util::Duration interval, auto loop) {
    try {
      std::lock_guard lock(runMu_);
      loops_.emplace_back([this, tasks, what, interval, loop] {
        const util::Context& c = tasks->Get();
        do {
          bool ended = false;
          guarded(core_.log, what, [&] {
            loop(c);
            ended = true;
          });
          if (ended) return;
        } while (c.SleepFor(interval));
      });
    } catch (const std::exception& e) {
      core_.log("client: start {} failed: {}", what, e.what());
    }
  };
  start("cache retention loop", core_.tuning.cacheRetentionInterval,
        [this](const util::Context& c) {
          reader_.cacheRetentionLoop(c, core_.tuning.cacheRetentionInterval);
        });
  start("retry loop", core_.tuning.retryInterval,
        [this](const util::Context& c) { retryLoop(c, core_.tuning.retryInterval); });
  start("peer probe loop", core_.tuning.probeInterval, [this](const util::Context& c) {
    candidates_.peerProbeLoop(c, core_.tuning.probeInterval);
  });
  if (core_.center) {
    start("billing loop", core_.economyInterval,
          [this](const util::Context& c) { billingLoop(c, core_.economyInterval); });
  }
  // Once ctx has ended, Run returns only after its tasks have.
  struct joinOnEnd {
    Upkeep* u;
    const util::Context& ctx;
    ~joinOnEnd() {
      if (!ctx.Done()) return;
      std::vector<std::thread> loops;
      {
        std::lock_guard lock(u->runMu_);
        loops.swap(u->loops_);
      }
      for (auto& t : loops) t.join();
    }
  } joiner{this, ctx};

  if (core_.syncFolder.empty()) {
    while (ctx.SleepFor(std::chrono::hours(24))) {
    }
    return util::Ok();
  }

  // The watch starts before the initial walk, so that a change made while
  // the walk runs makes another sync due right after it instead of going
  // unseen until something else changes. A watcher that cannot be set up
  // still leaves the initial sync done before Run reports it.
  std::optional<util::Error> watchErr;
  std::unique_ptr<platform::FolderWatcher> w;
  if (auto created = platform::FolderWatcher::Create(); !created) {
    watchErr = util::Error::Wrap(created.error(), "create watcher");
  } else if (auto st = addRecursive(**created, core_.syncFolder,
                                    [](const walkEntry&, const util::Error&) {
                                      // passed over here; the walk that follows reports it
                                    });
             !st) {
    (*created)->Close();
    watchErr = util::Error::Wrap(st.error(), "watch sync folder");
  } else {
    w = std::move(*created);
  }
  // The watcher's reader turns relevant changes into a due sync; the syncs
  // run on this thread, one after the other.
  std::thread reader;
  if (w) try {
      reader = std::thread([&] {
        for (;;) {
          auto n = w->Next(ctx);
          if (!n) break;  // closed, or ctx ended
          if (auto* ev = std::get_if<platform::WatchEvent>(&*n)) {
            if (syncRelevant(ev->ops)) syncSignal_->Changed();
          } else {
            core_.log("client: watcher error: {}", std::get<util::Error>(*n));
          }
        }
        syncSignal_->End();
      });
    } catch (const std::exception& e) {
      watchErr = util::Errorf("watch sync folder: {}", e.what());
    }
  struct stopReader {
    Upkeep* c;
    platform::FolderWatcher* w;
    std::thread& t;
    ~stopReader() {
      c->setWatcher(nullptr);
      if (w) w->Close();
      if (t.joinable()) t.join();
    }
  } stopper{this, w.get(), reader};
  setWatcher(w.get());

  guarded(core_.log, "initial sync", [&] {
    if (auto st = syncAll(ctx); !st) core_.log("client: initial sync error: {}", st.error());
  });
  if (watchErr) return *watchErr;

  while (syncSignal_->Wait(ctx) == syncSignal::Wake::kSync) {
    guarded(core_.log, "sync", [&] {
      if (auto st = syncAll(ctx); !st) core_.log("client: sync error: {}", st.error());
    });
  }
  return util::Ok();
}

void Upkeep::retryLoop(const util::Context& ctx, util::Duration interval) {
  every(ctx, interval, core_.log, "retry loop", [&] { retryTick(ctx); });
}

void Upkeep::retryTick(const util::Context& ctx) {
  // Files refused at their last sync are tried again by the sync thread.
  if (!SyncPending().empty() || !SkippedFolders().empty()) syncSignal_->Request();

  // When a copy was lost, the center may have placed a new one already:
  // take that one in before topping up, or the chunk ends with one too many.
  if (heartbeatLeases(ctx) > 0) reconcileLeases(ctx);
  auto list = core_.manifests.List();
  if (!list) {
    core_.log("DEBUG retryLoop: tick \u2014 ListManifests FAILED: {}", list.error());
    return;
  }
  core_.log("DEBUG retryLoop: tick \u2014 {} manifest(s) known", list->size());
  if (uploader_.checkBalance(ctx)) {
    for (const auto& man : *list) {
      if (ctx.Done()) return;
      ensureManifestReplicated(ctx, *man);
    }
  } else {
    core_.log("DEBUG retryLoop: tick \u2014 SKIPPING replication attempts, insufficient balance");
  }
  if (ctx.Done()) return;
  if (auto st = rootIndex_.PublishRootIndex(ctx, *list); !st) {
    // Replaced versions stay until the list naming their successors is
    // published: a box restored from the older list still finds them.
    core_.log("client: publish root index: {}", st.error());
    return;
  }
  releaseUnnamedChunks(ctx);
}

void Upkeep::releaseUnnamedChunks(const util::Context& ctx) {
  std::unordered_map<std::string, ManifestPtr> current;
  auto named = [&]() -> util::Result<std::unordered_set<std::string>> {
    LS_TRY(auto list, core_.manifests.List());
    std::unordered_set<std::string> out;
    for (auto& m : list) {
      out.insert(m->ChunkHashes.begin(), m->ChunkHashes.end());
      current.emplace(m->Path, std::move(m));
    }
    return out;
  };
  auto settled = [&](const std::string& path) {
    auto it = current.find(path);
    if (it == current.end()) return true;
    for (const auto& h : it->second->ChunkHashes) {
      auto [off, p2p] = uploader_.replicationNeed(h);
      if (off > 0 || p2p > 0) return false;
    }
    return true;
  };
  if (auto r = uploader_.releaser().sweep(ctx, named, settled); !r) {
    core_.log("client: release unnamed chunks: {}", r.error());
  }
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const int64_t last = lastReconcile_.load();
  if (last == 0 || now - last >= core_.tuning.leaseReconcileInterval.count()) {
    lastReconcile_.store(now);
    reconcileLeases(ctx);
  }
}

void Upkeep::reconcileLeases(const util::Context& ctx) {
  if (!core_.center) return;
  // The center's list first, then the claims, then the manifests: a lease
  // of an upload in flight is claimed, or its manifest is listed.
  auto mine = core_.center->LeasesForRequester(ctx);
  if (!mine) {
    core_.log("client: list this box's leases: {}", mine.error());
    return;
  }
  std::vector<centerapi::LeaseStatus> live;
  for (auto& l : mine->leases) {
    if ((l.status == "active" || l.status == "pending") &&
        !uploader_.releaser().reserved(l.hash)) {
      live.push_back(std::move(l));
    }
  }
  if (live.empty()) return;
  auto list = core_.manifests.List();
  if (!list) return;
  std::unordered_set<std::string> named;
  for (const auto& m : *list) named.insert(m->ChunkHashes.begin(), m->ChunkHashes.end());
  const auto official = candidates_.roster().peerIDs();
  for (const auto& l : live) {
    if (ctx.Done()) return;
    if (!named.count(l.hash)) {
      // A pending one is confirmed or cancelled by the auditor; closed once
      // it is active.
      if (l.status != "active") continue;
      if (auto r = core_.center->Close(ctx, l.lease_id); !r) {
        core_.log("client: close lease {} of chunk {} that no file names: {}", l.lease_id, l.hash,
                  r.error());
        continue;
      }
      (void)uploader_.billing().forget(l.hash, l.provider_peer_id);
      core_.log("client: closed lease {} of chunk {} that no file names", l.lease_id, l.hash);
      continue;
    }
    if (l.provider_peer_id.empty() ||
        uploader_.billing().leaseFor(l.hash, l.provider_peer_id).second) {
      continue;
    }
    if (auto st = uploader_.billing().record(l.hash, l.provider_peer_id, l.lease_id); !st) {
      core_.log("client: persist billing lease record: {}", st.error());
      continue;
    }
    const std::string tier(official.count(l.provider_peer_id) ? kTierOfficial : kTierP2P);
    if (auto st = uploader_.repl().markStored(l.hash, l.provider_peer_id, tier); !st) {
      core_.log("client: persist replication state failed: {}", st.error());
    }
    core_.log("client: tracking lease {} of chunk {} on {}, placed for this box by the center",
              l.lease_id, l.hash, l.provider_peer_id);
  }
}

void Upkeep::ensureManifestReplicated(const util::Context& ctx, const FileManifest& man) {
  core_.log("DEBUG ensureManifestReplicated: path={} chunks={}", util::Quote(man.Path),
            man.ChunkHashes.size());
  for (const auto& hash : man.ChunkHashes) {
    if (ctx.Done()) return;
    auto [offNeed, p2pNeed] = uploader_.replicationNeed(hash);
    if (offNeed > 0 || p2pNeed > 0) {
      core_.log(
          "DEBUG ensureManifestReplicated: path={} hash={} NEEDS topup (offNeed={} p2pNeed={})",
          util::Quote(man.Path), hash, offNeed, p2pNeed);
      auto blob = reader_.getChunk(ctx, hash);
      if (!blob) {
        core_.log("client: retry replicate {}: {}", hash, blob.error());
        continue;
      }
      if (auto st = uploader_.ensureReplicated(ctx, hash, *blob, nullptr); !st) {
        core_.log("client: retry replicate {}: {}", hash, st.error());
      }
      continue;
    }
    core_.log(
        "DEBUG ensureManifestReplicated: path={} hash={} already satisfied (offNeed={} "
        "p2pNeed={}) \u2014 SKIP, no getChunk/network touch",
        util::Quote(man.Path), hash, offNeed, p2pNeed);
    uploader_.setNoCapacity(hash, false);
  }
}

void Upkeep::billingLoop(const util::Context& ctx, util::Duration interval) {
  guarded(core_.log, "billing loop", [&] { candidates_.refreshOfficialRoster(ctx); });
  every(ctx, interval, core_.log, "billing loop", [&] {
    candidates_.refreshOfficialRoster(ctx);
    heartbeatLeases(ctx);
  });
}

int Upkeep::heartbeatLeases(const util::Context& ctx) {
  if (!core_.center) return 0;
  auto ids = uploader_.billing().allLeaseIDs();
  core_.log("DEBUG heartbeatLeases: tracking {} lease ID(s) locally", ids.size());
  if (ids.empty()) return 0;
  auto resp = core_.center->LeaseStatus(ctx, ids);
  if (!resp) {
    core_.log("client: lease status check failed: {}", resp.error());
    return 0;
  }
  int ended = 0;
  for (const auto& r : resp->results) {
    core_.log("DEBUG heartbeatLeases: lease={} status={}", r.lease_id, r.status);
    if (!endsLease(r.status)) continue;
    ++ended;
    auto [pairs, st] = uploader_.billing().forgetByLeaseID(r.lease_id);
    if (!st) core_.log("client: forget {} lease {}: {}", r.status, r.lease_id, st.error());
    for (const auto& p : pairs) {
      core_.log(
          "DEBUG heartbeatLeases: dropping stale replica tracking hash={} peer={} (lease {} was "
          "{})",
          p.hash, p.peerID, r.lease_id, r.status);
      if (auto rm = uploader_.repl().removePeer(p.hash, p.peerID); !rm) {
        core_.log("client: drop stale replica tracking for {}/{}: {}", p.hash, p.peerID,
                  rm.error());
      }
    }
  }
  return ended;
}

void Upkeep::closeLeaseIfBilled(const util::Context& ctx, const std::string& hash,
                                const std::string& peerIDStr) {
  if (!core_.center) return;
  auto [leaseID, found] = uploader_.billing().leaseFor(hash, peerIDStr);
  if (!found) return;
  if (auto r = core_.center->Close(ctx, leaseID); !r) {
    core_.log("client: close billing lease {} for {}/{}: {}", leaseID, hash, peerIDStr, r.error());
    return;
  }
  if (auto st = uploader_.billing().forget(hash, peerIDStr); !st) {
    core_.log("client: forget closed billing lease: {}", st.error());
  }
}

}  // namespace lodestash::client
