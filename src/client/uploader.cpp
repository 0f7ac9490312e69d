// Building the uploader (its state files) and its small in-memory tables:
// upload records, the balance flag and the no-capacity marks.
#include "client/uploader.h"

#include "client/scoped_timeout.h"

namespace lodestash::client {

Uploader::Uploader(clientCore& core, Candidates& candidates, peerExchanges& exchanges)
    : core_(core), candidates_(candidates), exchanges_(exchanges) {
  // Both state files are loaded before the releaser is built, because it is given references into
  // repl_ and billing_. Each failed load still ends with an object in place, so the later
  // dereferences and the repl() and billing() accessors need no null check.
  auto replPath = core_.besideManifests("replication.json");
  if (auto r = loadReplicationState(replPath)) {
    repl_ = std::move(*r);
  } else {
    core_.log("client: load replication state failed, starting fresh: {}", r.error());
    repl_ = std::make_unique<replicationState>(replPath, ReplicationTable{});
  }
  auto billPath = core_.besideManifests("billing.json");
  if (auto b = loadBillingState(billPath)) {
    billing_ = std::move(*b);
  } else {
    core_.log("client: load billing state failed, starting fresh: {}", b.error());
    billing_ = std::make_unique<billingState>(billPath, std::map<std::string, std::string>{});
  }
  releaseActions act;
  act.deleteOn = [this](const util::Context& ctx, const std::string& peer,
                        const std::string& hash) -> util::Status {
    auto pid = p2p::PeerId::Parse(peer);
    if (!pid) return util::Error::Wrap(pid.error(), "peer id");
    // Only the peer's ID is known here, so the dial carries an empty address list. Its result is
    // dropped on purpose: the exchange below is tried either way, and its status is the one
    // returned. The connect timeout covers the dial alone; the exchange runs under the caller's
    // ctx.
    if (core_.host.ConnectednessTo(*pid) != p2p::Connectedness::Connected) {
      scopedTimeout t(ctx, core_.tuning.holderConnectTimeout);
      (void)core_.host.Connect(t.ctx(), p2p::AddrInfo{*pid, {}});
    }
    return deleteChunkOn(core_, ctx, *pid, hash);
  };
  // Without a center there is nobody to close a lease with, so closeLease keeps its default value.
  if (core_.center) {
    act.closeLease = [this](const util::Context& ctx, const std::string& lease) -> util::Status {
      LS_TRY_STATUS(core_.center->Close(ctx, lease));
      return util::Ok();
    };
  }
  releaser_ = std::make_unique<chunkReleaser>(*repl_, *billing_, *core_.localCache, std::move(act),
                                              core_.log);
}

void Uploader::setInsufficientBalance(bool v) {
  std::lock_guard lock(balanceMu_);
  insufficientBalance_ = v;
}

bool Uploader::hasInsufficientBalance() const {
  std::lock_guard lock(balanceMu_);
  return insufficientBalance_;
}

// A second start under the same path puts a fresh record in the map. Holders of the old pointer
// can go on updating it, but those updates no longer show in the snapshots.
std::shared_ptr<uploadProgress> Uploader::startUpload(const std::string& rel) {
  auto up = std::make_shared<uploadProgress>();
  std::lock_guard lock(uploadMu_);
  uploads_[rel] = up;
  return up;
}

// Returns shared ownership, so a chunk task can go on counting on its record after finishUpload
// has erased the map entry.
std::shared_ptr<uploadProgress> Uploader::uploadFor(const std::string& rel) const {
  std::lock_guard lock(uploadMu_);
  auto it = uploads_.find(rel);
  return it == uploads_.end() ? nullptr : it->second;
}

void Uploader::finishUpload(const std::string& rel) {
  std::lock_guard lock(uploadMu_);
  uploads_.erase(rel);
}

// The map is ordered by path: with "b.txt" started before "a.txt", this reports "a.txt". The
// snapshot is taken under uploadMu_, which is not recursive, so it must not call back into these
// methods.
std::pair<UploadProgress, bool> Uploader::CurrentUploadProgress() const {
  std::lock_guard lock(uploadMu_);
  if (uploads_.empty()) return {UploadProgress{}, false};
  const auto& [rel, up] = *uploads_.begin();
  return {up->snapshot(rel), true};
}

std::vector<UploadProgress> Uploader::uploadsInProgress() const {
  std::lock_guard lock(uploadMu_);
  std::vector<UploadProgress> out;
  out.reserve(uploads_.size());
  for (const auto& [rel, up] : uploads_) out.push_back(up->snapshot(rel));
  return out;
}

void Uploader::setNoCapacity(const std::string& hash, bool noCapacity) {
  std::lock_guard lock(noCapacityMu_);
  if (noCapacity) {
    noCapacity_.insert(hash);
  } else {
    noCapacity_.erase(hash);
  }
}

bool Uploader::hasNoCapacity(const std::string& hash) const {
  std::lock_guard lock(noCapacityMu_);
  return noCapacity_.count(hash) > 0;
}

}  // namespace lodestash::client
