// Placing chunks: what a chunk still needs in each tier, walking a tier's
// candidates in placement order, and the exchange with one provider under a
// lease (reserve, open the lease when billable, store, read back and check,
// confirm, record).
#include "client/uploader.h"
#include "util/format.h"
#include "util/hex.h"

namespace lodestash::client {

// Returns the copies still missing as {official, p2p}, each a target minus the peers recorded for
// that tier. A surplus comes out negative: with core_.replicas at 3, one p2p copy gives 2 and five
// give -2, so test the values for greater than zero.
std::pair<int, int> Uploader::replicationNeed(const std::string& hash) const {
  int off = static_cast<int>(repl_->confirmedPeersByTier(hash, std::string(kTierOfficial)).size());
  int p2p = static_cast<int>(repl_->confirmedPeersByTier(hash, std::string(kTierP2P)).size());
  return {kOfficialReplicaTarget - off, core_.replicas - p2p};
}

// Recounts the recorded copies on each call and places what is missing, the official tier first.
// Ok means that at least one copy was recorded before or placed now, not that both targets were
// met; a shortfall shows up again in the next call's count.
util::Status Uploader::ensureReplicated(const util::Context& ctx, const std::string& hash,
                                        ByteView blob, uploadProgress* up) {
  auto off = repl_->confirmedPeersByTier(hash, std::string(kTierOfficial));
  auto p2p = repl_->confirmedPeersByTier(hash, std::string(kTierP2P));
  int offNeed = kOfficialReplicaTarget - static_cast<int>(off.size());
  int p2pNeed = core_.replicas - static_cast<int>(p2p.size());
  core_.log("DEBUG ensureReplicated: hash={} confirmedOff={} confirmedP2P={} offNeed={} p2pNeed={}",
            hash, off.size(), p2p.size(), offNeed, p2pNeed);
  // A surplus counts as done too. The no-capacity mark is cleared because an earlier call may have
  // set it when a tier had no candidates.
  if (offNeed <= 0 && p2pNeed <= 0) {
    core_.log("DEBUG ensureReplicated: hash={} already fully replicated, nothing to do", hash);
    setNoCapacity(hash, false);
    return util::Ok();
  }
  // Holders from both tiers go into the exclusions for both searches, so a peer recorded under one
  // tier is not meant to get the same chunk again under the other.
  std::set<std::string> exclude = off;
  exclude.insert(p2p.begin(), p2p.end());
  const bool hadPeers = !exclude.empty();

  int sentOff = 0, sentP2P = 0;
  bool noCandidates = false;
  if (offNeed > 0) {
    auto [sent, existed] =
        replicateTier(ctx, hash, blob, kTierOfficial, offNeed, exclude, officialCursor_, up);
    sentOff = sent;
    // existed is false when the tier's candidate list was empty; candidates that all failed to
    // take the chunk do not set the mark.
    noCandidates = noCandidates || !existed;
  }
  if (p2pNeed > 0) {
    auto [sent, existed] =
        replicateTier(ctx, hash, blob, kTierP2P, p2pNeed, exclude, p2pCursor_, up);
    sentP2P = sent;
    noCandidates = noCandidates || !existed;
  }
  setNoCapacity(hash, noCandidates);
  core_.log("DEBUG ensureReplicated: hash={} result sentOff={} sentP2P={} noCapacity={}", hash,
            sentOff, sentP2P, noCandidates);
  // Placing nothing is an error only for a chunk with no recorded holder. With one copy already on
  // record, hadPeers turns the same outcome into Ok.
  if (sentOff == 0 && sentP2P == 0 && !hadPeers) {
    return util::Errorf("failed to store chunk {} on any peer", hash);
  }
  return util::Ok();
}

// Returns the number placed and whether the tier had candidates. Candidates are tried one after
// another and a failed one is passed over: with need 2 and the second of four failing, the first
// and third take the copies and the fourth is not contacted.
std::pair<int, bool> Uploader::replicateTier(const util::Context& ctx, const std::string& hash,
                                             ByteView blob, std::string_view t, int need,
                                             const std::set<std::string>& exclude,
                                             std::atomic<uint64_t>& cursor, uploadProgress* up) {
  auto cands = candidates_.candidateProviders(ctx, static_cast<int64_t>(blob.size()), t, exclude);
  core_.log("DEBUG replicateTier: hash={} tier={} need={} candidates={}", hash, t, need,
            cands.size());
  if (cands.empty()) {
    core_.log("DEBUG replicateTier: hash={} tier={} NO CANDIDATES AT ALL", hash, t);
    return {0, false};
  }
  int placed = 0;
  for (const auto& cand : rotate(std::move(cands), cursor)) {
    if (placed >= need) break;
    if (auto st = storeWithLease(ctx, hash, blob, cand, up); !st) {
      core_.log("client: store {} on {} ({}): {}", hash, cand.id.ToString(), t, st.error());
      continue;
    }
    core_.log("DEBUG replicateTier: hash={} tier={} stored on {} OK", hash, t, cand.id.ToString());
    ++placed;
  }
  core_.log("DEBUG replicateTier: hash={} tier={} sent={}/{}", hash, t, placed, need);
  return {placed, true};
}

// Returns Ok once the provider has taken the chunk and given it back; what fails after that is
// logged and does not undo the copy. Before that point the first failure ends the exchange, and a
// failure with a lease already open also cancels the lease.
util::Status Uploader::storeWithLease(const util::Context& ctx, const std::string& hash,
                                      ByteView blob, const candidatePeer& cand,
                                      uploadProgress* up) {
  const std::string pidText = cand.id.ToString();
  if (up) up->setCurrentPeer(pidText, cand.tier);
  core_.log("DEBUG storeWithLease: hash={} peer={} tier={} reserve start (bytes={})", hash, pidText,
            cand.tier, blob.size());

  // Space is reserved before the lease is opened, so a provider that refuses leaves no lease to
  // cancel.
  auto reserved = exchanges_.reserveOn(ctx, cand.id, hash, static_cast<int64_t>(blob.size()));
  if (!reserved) {
    core_.log("DEBUG storeWithLease: hash={} peer={} reserve FAILED: {}", hash, pidText,
              reserved.error());
    return util::Error::Wrap(reserved.error(), "reserve");
  }
  core_.log("DEBUG storeWithLease: hash={} peer={} reserve OK", hash, pidText);

  const std::string providerKey = util::HexEncode(cand.signPubKey);
  // A lease needs both a center and the provider's signing key, which names the provider to the
  // center in hex. If one of them is lacking, the chunk is still stored, but without a lease.
  const bool billable = core_.center != nullptr && !cand.signPubKey.empty();
  core_.log("DEBUG storeWithLease: hash={} peer={} billable={} (center!=nil={}, signPubKey_len={})",
            hash, pidText, billable, core_.center != nullptr, cand.signPubKey.size());

  std::string leaseID;
  if (billable) {
    auto lease = core_.center->OpenLease(ctx, providerKey, pidText, hash, 1);
    if (!lease) {
      core_.log("DEBUG storeWithLease: hash={} peer={} OpenLease FAILED: {}", hash, pidText,
                lease.error());
      return util::Error::Wrap(lease.error(), "open lease");
    }
    leaseID = lease->lease_id;
    core_.log("DEBUG storeWithLease: hash={} peer={} OpenLease OK lease={}", hash, pidText,
              leaseID);
  }

  if (auto st = exchanges_.storeOn(ctx, cand.id, hash, blob); !st) {
    core_.log("DEBUG storeWithLease: hash={} peer={} storeOn FAILED: {}", hash, pidText,
              st.error());
    cancelIfBillable(ctx, billable, leaseID);
    return util::Error::Wrap(st.error(), "write");
  }
  core_.log("DEBUG storeWithLease: hash={} peer={} storeOn OK", hash, pidText);

  // The bytes read back are dropped; only success matters. A write that was acknowledged but
  // cannot be served again is not counted as a copy.
  if (!exchanges_.retrieveFrom(ctx, cand.id, hash)) {
    core_.log("DEBUG storeWithLease: hash={} peer={} post-write verify FAILED", hash, pidText);
    cancelIfBillable(ctx, billable, leaseID);
    return util::Error::New("post-write verify failed");
  }
  core_.log("DEBUG storeWithLease: hash={} peer={} post-write verify OK", hash, pidText);

  if (billable) {
    // The lease is tracked whether or not this confirmation goes through:
    // the auditor may confirm it, or it is a lease the center already had
    // for this chunk and provider; either way the copy counts only while
    // that lease lives, and lease upkeep must see it end.
    auto c = core_.center->ConfirmLease(ctx, leaseID);
    if (!c) {
      core_.log("client: confirm lease {}: {} (auditor will complete it if this client can't)",
                leaseID, c.error());
    }
    if (auto st = billing_->record(hash, pidText, leaseID); !st) {
      core_.log("client: persist billing lease record: {}", st.error());
    } else {
      core_.log("DEBUG storeWithLease: hash={} peer={} lease={} {}", hash, pidText, leaseID,
                c ? "CONFIRMED and recorded" : "recorded unconfirmed");
    }
  }
  // From here on replicationNeed counts this copy. A failed save is only logged: the entry stays
  // in memory, and an error would make replicateTier place the chunk on a further peer.
  if (auto st = repl_->markStored(hash, pidText, cand.tier); !st) {
    core_.log("client: persist replication state failed: {}", st.error());
  }
  return util::Ok();
}

void Uploader::cancelIfBillable(const util::Context& ctx, bool billable,
                                const std::string& leaseID) {
  if (!billable || leaseID.empty()) return;
  // A failed cancel is only logged, so that storeWithLease still returns the error that ended the
  // exchange.
  if (auto r = core_.center->CancelLease(ctx, leaseID); !r) {
    core_.log("client: cancel unconfirmed lease {}: {}", leaseID, r.error());
  }
}

}  // namespace lodestash::client
