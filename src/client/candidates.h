// Candidates: the providers a chunk can be placed on, in two tiers. The
// official tier is the center's roster of official nodes (kept here,
// refreshed from the center); the peer tier is every connected peer, joined
// by the role providers the DHT knows. A provider qualifies when its live
// stat answer says it provides and has room for the chunk; the last answer
// of each peer is remembered for the box's status. Candidates are ranked by
// the center's ranks, then by the round-trip time of that stat exchange.
//
// Thread-safe: the roster and the table of stat answers each have their own
// lock, held briefly and never across an exchange. The core and the
// exchanges must outlive the Candidates.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_core.h"
#include "client/official_roster.h"
#include "client/peer_exchanges.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "protocol/messages.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace lodestash::client {

// One qualified provider for one placement.
struct candidatePeer {
  p2p::PeerId id;
  Bytes signPubKey;  // empty: the provider cannot be billed
  std::string tier;  // kTierOfficial or kTierP2P
  util::Duration rtt{0};
  int64_t freeBytes = 0;  // INT64_MAX: unlimited
};

// Rank order: higher center rank first, then the smaller round-trip time.
// Keys missing from `ranks` (and every key without a table) rank 0.
void sortCandidatesByRankThenRTT(std::vector<candidatePeer>& cands,
                                 const std::optional<std::map<std::string, int64_t>>& ranks);
// The list rotated left by (the counter's value mod its length); the counter
// is advanced once per call. An empty list is returned as it is, with the
// counter untouched.
std::vector<candidatePeer> rotate(std::vector<candidatePeer> cands, std::atomic<uint64_t>& cursor);
// Whole chunks that fit in freeBytes; INT64_MAX (unlimited) stays INT64_MAX.
int64_t chunkSlots(int64_t freeBytes);
// Sum over the candidates, saturating at INT64_MAX (which any unlimited
// candidate gives at once).
int64_t sumChunkSlots(const std::vector<candidatePeer>& cands);
int64_t sumFreeBytes(const std::vector<candidatePeer>& cands);
// The multiaddr texts parsed in order, or the first parse error.
util::Result<std::vector<p2p::Multiaddr>> parseMultiaddrs(const std::vector<std::string>& addrs);

class Candidates {
 public:
  Candidates(const clientCore& core, peerExchanges& exchanges);
  Candidates(const Candidates&) = delete;
  Candidates& operator=(const Candidates&) = delete;

  // ---- the official roster ----
  // Replaces the roster with the center's list; without a center nothing
  // happens, and a failed request is logged and keeps the old roster.
  void refreshOfficialRoster(const util::Context& ctx);
  // The roster itself (root index publication and recovery walk it; tests
  // set it).
  officialRoster& roster() { return official_; }
  // The roster's non-empty peer IDs.
  std::set<std::string> OfficialPeerIDs() const { return official_.peerIDs(); }
  // Connects to an official node unless connected already. Errors: "no
  // usable multiaddrs: %s" (none given, or one that does not parse),
  // "connect: %w".
  util::Status ensureOfficialConnected(const util::Context& ctx, const p2p::PeerId& pid,
                                       const std::vector<std::string>& multiaddrs);

  // ---- stat answers ----
  // The stat exchange under the stat timeout; a peer that answered is
  // remembered with its provider flag.
  util::Result<protocol::StatResponse> statPeer(const util::Context& ctx, const p2p::PeerId& pid);
  // Base58 peer ID -> provider flag of that peer's last stat answer.
  std::map<std::string, bool> KnownProviderPeers() const;
  // One stat exchange with every connected peer but this box.
  void probeConnectedPeers(const util::Context& ctx);
  // Probes at once, then every `interval` until ctx ends.
  void peerProbeLoop(const util::Context& ctx, util::Duration interval);
  // Connects to the role providers the DHT names (none without a DHT).
  void discoverRoleProviders(const util::Context& ctx);

  // ---- qualification ----
  // The qualified providers of one tier with at least `need` free bytes,
  // leaving out this box and the peer IDs in `exclude`. Every skipped
  // candidate is logged with its reason. officialCandidates connects to
  // roster entries as needed; p2pCandidates first looks for role providers,
  // and leaves out peers whose key is on the roster.
  std::vector<candidatePeer> officialCandidates(const util::Context& ctx, int64_t need,
                                                const std::set<std::string>& exclude);
  std::vector<candidatePeer> p2pCandidates(const util::Context& ctx, int64_t need,
                                           const std::set<std::string>& exclude);
  // The tier's candidates in rank order (sortCandidatesByRankThenRTT).
  std::vector<candidatePeer> candidateProviders(const util::Context& ctx, int64_t need,
                                                std::string_view wantTier,
                                                const std::set<std::string>& exclude);
  // The center's ranks of the candidates' keys; nullopt without a center,
  // without keys, or when the request fails (logged).
  std::optional<std::map<std::string, int64_t>> rankCandidates(
      const util::Context& ctx, const std::vector<candidatePeer>& cands);

 private:
  void recordPeerStat(const p2p::PeerId& pid, bool provider);

  const clientCore& core_;
  peerExchanges& exchanges_;
  officialRoster official_;
  mutable std::mutex peerStatMu_;
  std::map<std::string, bool> peerStat_ GUARDED_BY(peerStatMu_);
};

}  // namespace lodestash::client
