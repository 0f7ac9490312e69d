// Placing chunks: what a chunk still needs in each tier, walking a tier's
// candidates in placement order, and the exchange with one provider under a
// lease (reserve, open the lease when billable, store, read back and check,
// confirm, record).
#include "client/client.h"
#include "util/format.h"
#include "util/hex.h"

namespace lodestash::client {

std::pair<int, int> Client::replicationNeed(const std::string& hash) const {
  int off = static_cast<int>(repl_->confirmedPeersByTier(hash, std::string(kTierOfficial)).size());
  int p2p = static_cast<int>(repl_->confirmedPeersByTier(hash, std::string(kTierP2P)).size());
  return {kOfficialReplicaTarget - off, replicas_ - p2p};
}

util::Status Client::ensureReplicated(const util::Context& ctx, const std::string& hash,
                                      ByteView blob, uploadProgress* up) {
  auto off = repl_->confirmedPeersByTier(hash, std::string(kTierOfficial));
  auto p2p = repl_->confirmedPeersByTier(hash, std::string(kTierP2P));
  int offNeed = kOfficialReplicaTarget - static_cast<int>(off.size());
  int p2pNeed = replicas_ - static_cast<int>(p2p.size());
  log_("DEBUG ensureReplicated: hash={} confirmedOff={} confirmedP2P={} offNeed={} p2pNeed={}",
       hash, off.size(), p2p.size(), offNeed, p2pNeed);
  if (offNeed <= 0 && p2pNeed <= 0) {
    log_("DEBUG ensureReplicated: hash={} already fully replicated, nothing to do", hash);
    setNoCapacity(hash, false);
    return util::Ok();
  }
  std::set<std::string> exclude = off;
  exclude.insert(p2p.begin(), p2p.end());
  const bool hadPeers = !exclude.empty();

  int sentOff = 0, sentP2P = 0;
  bool noCandidates = false;
  if (offNeed > 0) {
    auto [sent, existed] =
        replicateTier(ctx, hash, blob, kTierOfficial, offNeed, exclude, officialCursor_, up);
    sentOff = sent;
    noCandidates = noCandidates || !existed;
  }
  if (p2pNeed > 0) {
    auto [sent, existed] =
        replicateTier(ctx, hash, blob, kTierP2P, p2pNeed, exclude, p2pCursor_, up);
    sentP2P = sent;
    noCandidates = noCandidates || !existed;
  }
  setNoCapacity(hash, noCandidates);
  log_("DEBUG ensureReplicated: hash={} result sentOff={} sentP2P={} noCapacity={}", hash, sentOff,
       sentP2P, noCandidates);
  if (sentOff == 0 && sentP2P == 0 && !hadPeers) {
    return util::Errorf("failed to store chunk {} on any peer", hash);
  }
  return util::Ok();
}

std::pair<int, bool> Client::replicateTier(const util::Context& ctx, const std::string& hash,
                                           ByteView blob, std::string_view t, int need,
                                           const std::set<std::string>& exclude,
                                           std::atomic<uint64_t>& cursor, uploadProgress* up) {
  auto cands = candidateProviders(ctx, static_cast<int64_t>(blob.size()), t, exclude);
  log_("DEBUG replicateTier: hash={} tier={} need={} candidates={}", hash, t, need, cands.size());
  if (cands.empty()) {
    log_("DEBUG replicateTier: hash={} tier={} NO CANDIDATES AT ALL", hash, t);
    return {0, false};
  }
  int placed = 0;
  for (const auto& cand : rotate(std::move(cands), cursor)) {
    if (placed >= need) break;
    if (auto st = storeWithLease(ctx, hash, blob, cand, up); !st) {
      log_("client: store {} on {} ({}): {}", hash, cand.id.ToString(), t, st.error());
      continue;
    }
    log_("DEBUG replicateTier: hash={} tier={} stored on {} OK", hash, t, cand.id.ToString());
    ++placed;
  }
  log_("DEBUG replicateTier: hash={} tier={} sent={}/{}", hash, t, placed, need);
  return {placed, true};
}

util::Status Client::storeWithLease(const util::Context& ctx, const std::string& hash,
                                    ByteView blob, const candidatePeer& cand, uploadProgress* up) {
  const std::string pidText = cand.id.ToString();
  if (up) up->setCurrentPeer(pidText, cand.tier);
  log_("DEBUG storeWithLease: hash={} peer={} tier={} reserve start (bytes={})", hash, pidText,
       cand.tier, blob.size());

  auto reserved = reserveOn(ctx, cand.id, hash, static_cast<int64_t>(blob.size()));
  if (!reserved) {
    log_("DEBUG storeWithLease: hash={} peer={} reserve FAILED: {}", hash, pidText,
         reserved.error());
    return util::Error::Wrap(reserved.error(), "reserve");
  }
  log_("DEBUG storeWithLease: hash={} peer={} reserve OK", hash, pidText);

  const std::string providerKey = util::HexEncode(cand.signPubKey);
  const bool billable = center_ != nullptr && !cand.signPubKey.empty();
  log_("DEBUG storeWithLease: hash={} peer={} billable={} (center!=nil={}, signPubKey_len={})",
       hash, pidText, billable, center_ != nullptr, cand.signPubKey.size());

  std::string leaseID;
  if (billable) {
    auto lease = center_->OpenLease(ctx, providerKey, pidText, hash, 1);
    if (!lease) {
      log_("DEBUG storeWithLease: hash={} peer={} OpenLease FAILED: {}", hash, pidText,
           lease.error());
      return util::Error::Wrap(lease.error(), "open lease");
    }
    leaseID = lease->lease_id;
    log_("DEBUG storeWithLease: hash={} peer={} OpenLease OK lease={}", hash, pidText, leaseID);
  }

  if (auto st = storeOn(ctx, cand.id, hash, blob); !st) {
    log_("DEBUG storeWithLease: hash={} peer={} storeOn FAILED: {}", hash, pidText, st.error());
    cancelIfBillable(ctx, billable, leaseID);
    return util::Error::Wrap(st.error(), "write");
  }
  log_("DEBUG storeWithLease: hash={} peer={} storeOn OK", hash, pidText);

  if (!retrieveFrom(ctx, cand.id, hash)) {
    log_("DEBUG storeWithLease: hash={} peer={} post-write verify FAILED", hash, pidText);
    cancelIfBillable(ctx, billable, leaseID);
    return util::Error::New("post-write verify failed");
  }
  log_("DEBUG storeWithLease: hash={} peer={} post-write verify OK", hash, pidText);

  if (billable) {
    // The lease is tracked whether or not this confirmation goes through:
    // the auditor may confirm it, or it is a lease the center already had
    // for this chunk and provider; either way the copy counts only while
    // that lease lives, and lease upkeep must see it end.
    auto c = center_->ConfirmLease(ctx, leaseID);
    if (!c) {
      log_("client: confirm lease {}: {} (auditor will complete it if this client can't)", leaseID,
           c.error());
    }
    if (auto st = billing_->record(hash, pidText, leaseID); !st) {
      log_("client: persist billing lease record: {}", st.error());
    } else {
      log_("DEBUG storeWithLease: hash={} peer={} lease={} {}", hash, pidText, leaseID,
           c ? "CONFIRMED and recorded" : "recorded unconfirmed");
    }
  }
  if (auto st = repl_->markStored(hash, pidText, cand.tier); !st) {
    log_("client: persist replication state failed: {}", st.error());
  }
  return util::Ok();
}

void Client::cancelIfBillable(const util::Context& ctx, bool billable, const std::string& leaseID) {
  if (!billable || leaseID.empty()) return;
  if (auto r = center_->CancelLease(ctx, leaseID); !r) {
    log_("client: cancel unconfirmed lease {}: {}", leaseID, r.error());
  }
}

void Client::ensureManifestReplicated(const util::Context& ctx, const FileManifest& man) {
  log_("DEBUG ensureManifestReplicated: path={} chunks={}", util::Quote(man.Path),
       man.ChunkHashes.size());
  for (const auto& hash : man.ChunkHashes) {
    if (ctx.Done()) return;
    auto [offNeed, p2pNeed] = replicationNeed(hash);
    if (offNeed > 0 || p2pNeed > 0) {
      log_("DEBUG ensureManifestReplicated: path={} hash={} NEEDS topup (offNeed={} p2pNeed={})",
           util::Quote(man.Path), hash, offNeed, p2pNeed);
      auto blob = getChunk(ctx, hash);
      if (!blob) {
        log_("client: retry replicate {}: {}", hash, blob.error());
        continue;
      }
      if (auto st = ensureReplicated(ctx, hash, *blob, nullptr); !st) {
        log_("client: retry replicate {}: {}", hash, st.error());
      }
      continue;
    }
    log_(
        "DEBUG ensureManifestReplicated: path={} hash={} already satisfied (offNeed={} "
        "p2pNeed={}) \u2014 SKIP, no getChunk/network touch",
        util::Quote(man.Path), hash, offNeed, p2pNeed);
    setNoCapacity(hash, false);
  }
}

}  // namespace lodestash::client
