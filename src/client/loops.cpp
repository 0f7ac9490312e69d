// Run and the background tasks of a running client: cache retention, the
// retry loop (lease upkeep, top-up of every manifest, root index
// publication), peer probing, and with a center the billing loop (roster
// refresh, lease upkeep).
//
// Every task is a thread bound to a context that ends with Run's context or
// with the Client. A failure inside one round of a task, thrown or returned,
// is logged and the task goes on with its next round: no task can take the
// box down.
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "client/client.h"
#include "client/sync_signal.h"
#include "client/sync_walk.h"
#include "platform/folder_watcher.h"
#include "util/atomic_file.h"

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

util::Status Client::Run(const util::Context& ctx) {
  {
    std::lock_guard lock(runMu_);
    if (runStarted_) return util::Error::New("client already running");
    runStarted_ = true;
  }
  if (auto st = util::MakeDirs(manifestDir_, 0700); !st) {
    return util::Error::Wrap(st.error(), "create manifest dir");
  }

  // The tasks share one context that ends with ctx or with the Client; the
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
          guarded(log_, what, [&] {
            loop(c);
            ended = true;
          });
          if (ended) return;
        } while (c.SleepFor(interval));
      });
    } catch (const std::exception& e) {
      log_("client: start {} failed: {}", what, e.what());
    }
  };
  start("cache retention loop", tuning_.cacheRetentionInterval,
        [this](const util::Context& c) { cacheRetentionLoop(c, tuning_.cacheRetentionInterval); });
  start("retry loop", tuning_.retryInterval,
        [this](const util::Context& c) { retryLoop(c, tuning_.retryInterval); });
  start("peer probe loop", tuning_.probeInterval,
        [this](const util::Context& c) { peerProbeLoop(c, tuning_.probeInterval); });
  if (center_) {
    start("billing loop", economyInterval_,
          [this](const util::Context& c) { billingLoop(c, economyInterval_); });
  }
  // Once ctx has ended, Run returns only after its tasks have.
  struct joinOnEnd {
    Client* c;
    const util::Context& ctx;
    ~joinOnEnd() {
      if (!ctx.Done()) return;
      std::vector<std::thread> loops;
      {
        std::lock_guard lock(c->runMu_);
        loops.swap(c->loops_);
      }
      for (auto& t : loops) t.join();
    }
  } joiner{this, ctx};

  if (syncFolder_.empty()) {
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
  } else if (auto st = addRecursive(**created, syncFolder_, [](const walkEntry&, const util::Error&) {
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
            log_("client: watcher error: {}", std::get<util::Error>(*n));
          }
        }
        syncSignal_->End();
      });
    } catch (const std::exception& e) {
      watchErr = util::Errorf("watch sync folder: {}", e.what());
    }
  struct stopReader {
    Client* c;
    platform::FolderWatcher* w;
    std::thread& t;
    ~stopReader() {
      c->setWatcher(nullptr);
      if (w) w->Close();
      if (t.joinable()) t.join();
    }
  } stopper{this, w.get(), reader};
  setWatcher(w.get());

  guarded(log_, "initial sync", [&] {
    if (auto st = syncAll(ctx); !st) log_("client: initial sync error: {}", st.error());
  });
  if (watchErr) return *watchErr;

  while (syncSignal_->Wait(ctx) == syncSignal::Wake::kSync) {
    guarded(log_, "sync", [&] {
      if (auto st = syncAll(ctx); !st) log_("client: sync error: {}", st.error());
    });
  }
  return util::Ok();
}

void Client::retryLoop(const util::Context& ctx, util::Duration interval) {
  every(ctx, interval, log_, "retry loop", [&] { retryTick(ctx); });
}

void Client::retryTick(const util::Context& ctx) {
  // Files refused at their last sync are tried again by the sync thread.
  if (!SyncPending().empty() || !SkippedFolders().empty()) syncSignal_->Request();

  // When a copy was lost, the center may have placed a new one already:
  // take that one in before topping up, or the chunk ends with one too many.
  if (heartbeatLeases(ctx) > 0) reconcileLeases(ctx);
  auto list = listManifests();
  if (!list) {
    log_("DEBUG retryLoop: tick \u2014 ListManifests FAILED: {}", list.error());
    return;
  }
  log_("DEBUG retryLoop: tick \u2014 {} manifest(s) known", list->size());
  if (checkBalance(ctx)) {
    for (const auto& man : *list) {
      if (ctx.Done()) return;
      ensureManifestReplicated(ctx, *man);
    }
  } else {
    log_("DEBUG retryLoop: tick \u2014 SKIPPING replication attempts, insufficient balance");
  }
  if (ctx.Done()) return;
  if (auto st = PublishRootIndex(ctx, *list); !st) {
    // Replaced versions stay until the list naming their successors is
    // published: a box restored from the older list still finds them.
    log_("client: publish root index: {}", st.error());
    return;
  }
  releaseUnnamedChunks(ctx);
}

void Client::releaseUnnamedChunks(const util::Context& ctx) {
  std::unordered_map<std::string, ManifestPtr> current;
  auto named = [&]() -> util::Result<std::unordered_set<std::string>> {
    LS_TRY(auto list, listManifests());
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
      auto [off, p2p] = replicationNeed(h);
      if (off > 0 || p2p > 0) return false;
    }
    return true;
  };
  if (auto r = releaser_->sweep(ctx, named, settled); !r) {
    log_("client: release unnamed chunks: {}", r.error());
  }
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const int64_t last = lastReconcile_.load();
  if (last == 0 || now - last >= tuning_.leaseReconcileInterval.count()) {
    lastReconcile_.store(now);
    reconcileLeases(ctx);
  }
}

void Client::reconcileLeases(const util::Context& ctx) {
  if (!center_) return;
  // The center's list first, then the claims, then the manifests: a lease
  // of an upload in flight is claimed, or its manifest is listed.
  auto mine = center_->LeasesForRequester(ctx);
  if (!mine) {
    log_("client: list this box's leases: {}", mine.error());
    return;
  }
  std::vector<centerapi::LeaseStatus> live;
  for (auto& l : mine->leases) {
    if ((l.status == "active" || l.status == "pending") && !releaser_->reserved(l.hash)) {
      live.push_back(std::move(l));
    }
  }
  if (live.empty()) return;
  auto list = listManifests();
  if (!list) return;
  std::unordered_set<std::string> named;
  for (const auto& m : *list) named.insert(m->ChunkHashes.begin(), m->ChunkHashes.end());
  const auto official = official_.peerIDs();
  for (const auto& l : live) {
    if (ctx.Done()) return;
    if (!named.count(l.hash)) {
      // A pending one is confirmed or cancelled by the auditor; closed once
      // it is active.
      if (l.status != "active") continue;
      if (auto r = center_->Close(ctx, l.lease_id); !r) {
        log_("client: close lease {} of chunk {} that no file names: {}", l.lease_id, l.hash,
             r.error());
        continue;
      }
      (void)billing_->forget(l.hash, l.provider_peer_id);
      log_("client: closed lease {} of chunk {} that no file names", l.lease_id, l.hash);
      continue;
    }
    if (l.provider_peer_id.empty() || billing_->leaseFor(l.hash, l.provider_peer_id).second) {
      continue;
    }
    if (auto st = billing_->record(l.hash, l.provider_peer_id, l.lease_id); !st) {
      log_("client: persist billing lease record: {}", st.error());
      continue;
    }
    const std::string tier(official.count(l.provider_peer_id) ? kTierOfficial : kTierP2P);
    if (auto st = repl_->markStored(l.hash, l.provider_peer_id, tier); !st) {
      log_("client: persist replication state failed: {}", st.error());
    }
    log_("client: tracking lease {} of chunk {} on {}, placed for this box by the center",
         l.lease_id, l.hash, l.provider_peer_id);
  }
}

void Client::billingLoop(const util::Context& ctx, util::Duration interval) {
  guarded(log_, "billing loop", [&] { refreshOfficialRoster(ctx); });
  every(ctx, interval, log_, "billing loop", [&] {
    refreshOfficialRoster(ctx);
    heartbeatLeases(ctx);
  });
}

int Client::heartbeatLeases(const util::Context& ctx) {
  if (!center_) return 0;
  auto ids = billing_->allLeaseIDs();
  log_("DEBUG heartbeatLeases: tracking {} lease ID(s) locally", ids.size());
  if (ids.empty()) return 0;
  auto resp = center_->LeaseStatus(ctx, ids);
  if (!resp) {
    log_("client: lease status check failed: {}", resp.error());
    return 0;
  }
  int ended = 0;
  for (const auto& r : resp->results) {
    log_("DEBUG heartbeatLeases: lease={} status={}", r.lease_id, r.status);
    if (!endsLease(r.status)) continue;
    ++ended;
    auto [pairs, st] = billing_->forgetByLeaseID(r.lease_id);
    if (!st) log_("client: forget {} lease {}: {}", r.status, r.lease_id, st.error());
    for (const auto& p : pairs) {
      log_(
          "DEBUG heartbeatLeases: dropping stale replica tracking hash={} peer={} (lease {} was "
          "{})",
          p.hash, p.peerID, r.lease_id, r.status);
      if (auto rm = repl_->removePeer(p.hash, p.peerID); !rm) {
        log_("client: drop stale replica tracking for {}/{}: {}", p.hash, p.peerID, rm.error());
      }
    }
  }
  return ended;
}

void Client::closeLeaseIfBilled(const util::Context& ctx, const std::string& hash,
                                const std::string& peerIDStr) {
  if (!center_) return;
  auto [leaseID, found] = billing_->leaseFor(hash, peerIDStr);
  if (!found) return;
  if (auto r = center_->Close(ctx, leaseID); !r) {
    log_("client: close billing lease {} for {}/{}: {}", leaseID, hash, peerIDStr, r.error());
    return;
  }
  if (auto st = billing_->forget(hash, peerIDStr); !st) {
    log_("client: forget closed billing lease: {}", st.error());
  }
}

}  // namespace lodestash::client
