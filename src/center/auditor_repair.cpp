// Repairing the replica of a failed lease: find a verified holder of the
// chunk, pick a provider of the same tier with room for it, open a repair
// lease for the requester, copy the chunk, read it back, confirm the lease and
// pay the holder that served the copy from the reserve pool.
#include <set>

#include "center/auditor.h"
#include "util/hex.h"

namespace lodestash::center {

using namespace std::chrono_literals;

namespace {

// Role providers asked for when looking for a peer replacement.
constexpr size_t kRoleLookupCount = 20;
// The length of an Ed25519 public key, the only kind of key a provider can
// be paid under.
constexpr size_t kSignPubKeyBytes = 32;

candidateExclusions exclusionsFor(const std::vector<Lease>& leases, const Lease& dead) {
  candidateExclusions ex;
  ex.peerIDs.insert(dead.provider_peer_id);
  for (const Lease& l : leases) {
    if (l.hash != dead.hash || l.requester_pubkey != dead.requester_pubkey) continue;
    if (l.status != kLeaseActive && l.status != kLeasePending) continue;
    if (!l.provider_peer_id.empty()) ex.peerIDs.insert(l.provider_peer_id);
    if (!l.provider_pubkey.empty()) ex.pubkeys.insert(l.provider_pubkey);
  }
  return ex;
}

}  // namespace

std::optional<Auditor::source> Auditor::findVerifiedSource(const util::Context& ctx,
                                                           const std::vector<Lease>& leases,
                                                           const std::string& hash,
                                                           const std::string& excludePeerID) {
  std::set<std::string> failed;  // holders already asked in vain
  for (const Lease& l : leases) {
    if (l.hash != hash || l.status != kLeaseActive || l.provider_peer_id == excludePeerID) continue;
    if (failed.contains(l.provider_peer_id)) continue;
    if (ctx.Done()) return std::nullopt;
    verifiedChunk v = verifyProviderHasChunk(ctx, l.provider_peer_id, hash);
    if (v.passed) return source{std::move(v.data), l.provider_pubkey};
    failed.insert(l.provider_peer_id);
  }
  return std::nullopt;
}

util::Result<replacementCandidate> Auditor::pickReplacementCandidate(
    const util::Context& ctx, const std::string& tier, int64_t minFreeBytes,
    const candidateExclusions& exclude) {
  auto hasRoom = [&](const protocol::StatResponse& s) {
    return s.Provider && s.FreeBytes >= minFreeBytes;
  };
  auto connect = [&](const p2p::AddrInfo& peer) {
    auto [c, cancel] = util::WithTimeout(ctx, opts_.timeouts.connect);
    util::Status st = net_.Connect(c, peer);
    cancel();
    return st.ok();
  };

  if (tier == "official") {
    std::vector<OfficialNodeEntry> nodes = roster_ ? roster_() : std::vector<OfficialNodeEntry>{};
    for (const OfficialNodeEntry& node : nodes) {
      if (ctx.Done()) break;
      if (exclude.peerIDs.contains(node.peer_id) || exclude.pubkeys.contains(node.pubkey)) {
        continue;
      }
      auto id = p2p::PeerId::Parse(node.peer_id);
      if (!id) continue;
      p2p::AddrInfo info{*id, {}};
      bool parsed = !node.multiaddrs.empty();
      for (const std::string& text : node.multiaddrs) {
        auto addr = p2p::Multiaddr::Parse(text);
        if (!addr) {
          parsed = false;
          break;
        }
        info.addrs.push_back(std::move(*addr));
      }
      if (!parsed || !connect(info)) continue;
      auto stat = statPeer(ctx, *id);
      if (stat && hasRoom(*stat)) return replacementCandidate{*id, node.pubkey};
    }
    return util::Error::New("no official node with capacity available");
  }

  if (!net_.HasDHT()) return util::Error::New("no dht available for p2p candidate discovery");
  std::vector<p2p::AddrInfo> providers;
  {
    auto [lookup, cancel] = util::WithTimeout(ctx, opts_.timeouts.lookup);
    providers = net_.FindRoleProviders(lookup, kRoleLookupCount);
    cancel();
  }
  for (const p2p::AddrInfo& p : providers) {
    if (ctx.Done()) break;
    if (!p.id.Valid() || exclude.peerIDs.contains(p.id.ToString())) continue;
    if (!connect(p)) continue;
    auto stat = statPeer(ctx, p.id);
    // A key of any other length could never sign for the account it names.
    if (!stat || !hasRoom(*stat) || stat->SignPubKey.size() != kSignPubKeyBytes) continue;
    std::string pub = util::HexEncode(stat->SignPubKey);
    // The same account under a new peer ID (a provider that changed its
    // identity) holds the replica already.
    if (exclude.pubkeys.contains(pub)) continue;
    return replacementCandidate{p.id, std::move(pub)};
  }
  return util::Error::New("no p2p candidate with capacity available");
}

Auditor::RepairOutcome Auditor::repair(const util::Context& ctx, const Lease& deadLease) {
  const std::string& hash = deadLease.hash;
  const std::string tier = tierOf(deadLease.provider_pubkey);

  // One listing serves the search for a holder and the candidates' exclusions.
  auto leases = ledger_.ListAllLeases();
  if (!leases) {
    log_("auditor: repair {}: list leases: {}", hash, leases.error());
    return RepairOutcome::kNoSource;
  }
  auto src = findVerifiedSource(ctx, *leases, hash, deadLease.provider_peer_id);
  if (ctx.Done()) return RepairOutcome::kInterrupted;
  if (!src) {
    log_(
        "auditor: repair {}: no verified source holds the chunk \u2014 will retry on later "
        "passes",
        hash);
    return RepairOutcome::kNoSource;
  }

  auto cand = pickReplacementCandidate(ctx, tier, static_cast<int64_t>(src->data.size()),
                                       exclusionsFor(*leases, deadLease));
  if (!cand) {
    if (ctx.Done()) return RepairOutcome::kInterrupted;
    log_("auditor: repair {}: no {}-tier replacement candidate available: {}", hash, tier,
         cand.error());
    return RepairOutcome::kEnded;
  }
  const std::string candPeer = cand->peerID.ToString();

  auto opened = ledger_.OpenRepairLease(deadLease.requester_pubkey, cand->providerPubkey, candPeer,
                                        hash, deadLease.blocks, now());
  if (!opened) {
    log_("auditor: repair {}: open replacement lease: {}", hash, opened.error());
    return RepairOutcome::kEnded;
  }
  const std::string& newID = opened->lease_id;

  // From here on a stop leaves the new lease pending: later passes confirm it
  // when the copy arrived, or cancel it with a full refund when it did not.
  if (auto st = storeOn(ctx, cand->peerID, hash, src->data); !st) {
    if (ctx.Done()) return RepairOutcome::kEnded;
    log_("auditor: repair {}: store on replacement {} failed: {} \u2014 cancelling lease {}", hash,
         candPeer, st.error(), newID);
    if (auto c = ledger_.CancelLease(newID, now()); !c) {
      log_("auditor: repair {}: cancel lease {} after failed write: {}", hash, newID, c.error());
    }
    return RepairOutcome::kEnded;
  }
  if (!retrieveAndVerify(ctx, cand->peerID, hash).passed) {
    if (ctx.Done()) return RepairOutcome::kEnded;
    log_("auditor: repair {}: post-write verify on {} failed \u2014 cancelling lease {}", hash,
         candPeer, newID);
    if (auto c = ledger_.CancelLease(newID, now()); !c) {
      log_("auditor: repair {}: cancel lease {} after failed verify: {}", hash, newID, c.error());
    }
    return RepairOutcome::kEnded;
  }
  if (auto c = ledger_.ConfirmLease(newID, now()); !c) {
    log_("auditor: repair {}: confirm replacement lease {}: {}", hash, newID, c.error());
    return RepairOutcome::kEnded;
  }
  if (!src->providerPubkey.empty()) {
    auto paid = ledger_.PayoutRebalance(src->providerPubkey, deadLease.blocks, now());
    if (!paid) {
      log_("auditor: repair {}: payout to source {}: {}", hash, src->providerPubkey, paid.error());
    } else {
      log_("auditor: repair {}: paid {} to {} for serving the repair read", hash, *paid,
           src->providerPubkey);
    }
  }
  log_("auditor: repaired {} \u2014 new {}-tier lease {} on {}", hash, tier, newID, candPeer);
  return RepairOutcome::kEnded;
}

}  // namespace lodestash::center
