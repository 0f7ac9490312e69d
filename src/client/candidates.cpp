// Provider candidates of the two tiers: the official roster, the live stat
// exchange that qualifies each candidate, ranking by the center's ranks and
// round-trip time, and the rotating start point of each tier.
#include <algorithm>
#include <limits>

#include "client/candidates.h"
#include "client/scoped_timeout.h"
#include "util/format.h"
#include "util/hex.h"

namespace lodestash::client {

namespace {

// As a provider's free space this value means no limit, and the sums below stay at it once they
// reach it.
constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// Compares with the room left instead of adding first, since signed overflow is undefined. With 10
// left below the maximum, adding 11 gives the maximum.
int64_t saturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > kUnlimited - b) return kUnlimited;
  return a + b;
}

}  // namespace

// Higher rank comes first, and the shorter round trip decides between equal ranks. A candidate
// without a signing key or an entry in ranks counts as 0, so with no ranks at all the order is by
// round trip alone. Ranks 5, 0 and 5 with trips of 30, 10 and 20 ms end up as 20, 30, 10.
void sortCandidatesByRankThenRTT(std::vector<candidatePeer>& cands,
                                 const std::optional<std::map<std::string, int64_t>>& ranks) {
  auto rankOf = [&](const candidatePeer& c) -> int64_t {
    if (!ranks || c.signPubKey.empty()) return 0;
    auto it = ranks->find(util::HexEncode(c.signPubKey));
    return it == ranks->end() ? 0 : it->second;
  };
  std::sort(cands.begin(), cands.end(), [&](const candidatePeer& a, const candidatePeer& b) {
    int64_t ra = rankOf(a), rb = rankOf(b);
    if (ra != rb) return ra > rb;
    return a.rtt < b.rtt;
  });
}

// Each call starts one place further on, which spreads the load over the candidates. With A, B, C
// and the cursor at 4, k is 1 and the result is B, C, A. An empty list returns early, before the
// modulo by zero, and leaves the cursor alone. The atomic add gives concurrent callers different
// cursor values.
std::vector<candidatePeer> rotate(std::vector<candidatePeer> cands, std::atomic<uint64_t>& cursor) {
  if (cands.empty()) return cands;
  uint64_t k = cursor.fetch_add(1) % cands.size();
  std::rotate(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(k), cands.end());
  return cands;
}

int64_t chunkSlots(int64_t freeBytes) {
  // Tested before the division, which would turn "no limit" into an ordinary finite count.
  if (freeBytes == kUnlimited) return kUnlimited;
  if (freeBytes <= 0) return 0;
  return freeBytes / kChunkSize;
}

// Rounds down per provider before adding, because a chunk cannot be split across two of them. One
// unlimited provider makes the whole tier unlimited.
int64_t sumChunkSlots(const std::vector<candidatePeer>& cands) {
  int64_t sum = 0;
  for (const auto& c : cands) {
    int64_t s = chunkSlots(c.freeBytes);
    if (s == kUnlimited) return kUnlimited;
    sum = saturatingAdd(sum, s);
    if (sum == kUnlimited) return kUnlimited;
  }
  return sum;
}

int64_t sumFreeBytes(const std::vector<candidatePeer>& cands) {
  int64_t sum = 0;
  for (const auto& c : cands) {
    if (c.freeBytes == kUnlimited) return kUnlimited;
    // A negative figure counts as 0, so it cannot reduce what the others offer.
    sum = saturatingAdd(sum, std::max<int64_t>(c.freeBytes, 0));
    if (sum == kUnlimited) return kUnlimited;
  }
  return sum;
}

// One address that does not parse fails the whole list; the good ones are not returned.
util::Result<std::vector<p2p::Multiaddr>> parseMultiaddrs(const std::vector<std::string>& addrs) {
  std::vector<p2p::Multiaddr> out;
  out.reserve(addrs.size());
  for (const auto& text : addrs) {
    LS_TRY(auto a, p2p::Multiaddr::Parse(text));
    out.push_back(std::move(a));
  }
  return out;
}

Candidates::Candidates(const clientCore& core, peerExchanges& exchanges)
    : core_(core), exchanges_(exchanges) {}

// Only an answered stat is recorded. After a failure the peer keeps the role it last reported, or
// stays unknown.
util::Result<protocol::StatResponse> Candidates::statPeer(const util::Context& ctx,
                                                          const p2p::PeerId& pid) {
  LS_TRY(auto resp, exchanges_.stat(ctx, pid));
  recordPeerStat(pid, resp.Provider);
  return resp;
}

void Candidates::recordPeerStat(const p2p::PeerId& pid, bool provider) {
  std::lock_guard lock(peerStatMu_);
  peerStat_[pid.ToString()] = provider;
}

// Returns a copy made under the lock, so the caller can walk it while probes go on recording.
std::map<std::string, bool> Candidates::KnownProviderPeers() const {
  std::lock_guard lock(peerStatMu_);
  return peerStat_;
}

void Candidates::refreshOfficialRoster(const util::Context& ctx) {
  if (!core_.center) return;
  auto nodes = core_.center->OfficialNodes(ctx);
  // On failure the earlier roster stays in use, because set is reached only with a fresh answer.
  if (!nodes) {
    core_.log("client: refresh official roster: {}", nodes.error());
    return;
  }
  official_.set(nodes->nodes);
}

// Run for its side effect: statPeer records each answer for KnownProviderPeers, and the result
// itself is dropped. Peers are asked one after another, each with its own time limit, so a silent
// one uses up only its own share.
void Candidates::probeConnectedPeers(const util::Context& ctx) {
  const p2p::PeerId self = core_.host.ID();
  for (const auto& pid : core_.connectedPeers()) {
    if (ctx.Done()) return;
    if (pid == self) continue;
    scopedTimeout t(ctx, core_.tuning.statTimeout);
    (void)statPeer(t.ctx(), pid);
  }
}

// Probes once right away, then after each interval until the context ends.
void Candidates::peerProbeLoop(const util::Context& ctx, util::Duration interval) {
  do {
    probeConnectedPeers(ctx);
  } while (ctx.SleepFor(interval));
}

util::Status Candidates::ensureOfficialConnected(const util::Context& ctx, const p2p::PeerId& pid,
                                                 const std::vector<std::string>& multiaddrs) {
  // An existing connection is used as it is, so bad or missing addresses in the roster do not
  // matter then.
  if (core_.host.ConnectednessTo(pid) == p2p::Connectedness::Connected) return util::Ok();
  auto addrs = parseMultiaddrs(multiaddrs);
  if (!addrs) {
    return util::Error::WithCause("no usable multiaddrs: " + addrs.error().Message(),
                                  addrs.error());
  }
  if (addrs->empty()) return util::Error::New("no usable multiaddrs: <nil>");
  p2p::AddrInfo info{pid, std::move(*addrs)};
  scopedTimeout t(ctx, core_.tuning.officialConnectTimeout);
  if (auto st = core_.host.Connect(t.ctx(), info); !st)
    return util::Error::Wrap(st.error(), "connect");
  return util::Ok();
}

// Asks the roster entries one at a time. An entry that fails any step is logged and skipped, so
// the result may be empty but is never an error. The order is that of the roster; ranking is left
// to candidateProviders.
std::vector<candidatePeer> Candidates::officialCandidates(const util::Context& ctx, int64_t need,
                                                          const std::set<std::string>& exclude) {
  auto roster = official_.all();
  core_.log("DEBUG officialCandidates: roster has {} entries, need={} bytes", roster.size(), need);
  const p2p::PeerId self = core_.host.ID();
  std::vector<candidatePeer> out;
  for (const auto& entry : roster) {
    auto pid = p2p::PeerId::Parse(entry.peer_id);
    if (!pid) {
      core_.log("DEBUG officialCandidates: roster entry peer_id={} bad decode: {} \u2014 skip",
                util::Quote(entry.peer_id), pid.error());
      continue;
    }
    std::string idText = pid->ToString();
    if (*pid == self) {
      core_.log("DEBUG officialCandidates: {} is self \u2014 skip", idText);
      continue;
    }
    if (exclude.count(idText)) {
      core_.log(
          "DEBUG officialCandidates: {} excluded (already confirmed for this hash) \u2014 skip",
          idText);
      continue;
    }
    // Has to be read before the connect below, which would make it true; it only decides whether a
    // fresh connection is logged.
    bool wasConnected = core_.host.ConnectednessTo(*pid) == p2p::Connectedness::Connected;
    if (auto st = ensureOfficialConnected(ctx, *pid, entry.multiaddrs); !st) {
      core_.log("DEBUG officialCandidates: {} connect FAILED: {} \u2014 skip", idText, st.error());
      continue;
    }
    if (!wasConnected) core_.log("DEBUG officialCandidates: {} connected fresh", idText);
    // The clock starts after connecting, so a fresh connection does not make the peer look slower
    // than one already connected.
    auto start = std::chrono::steady_clock::now();
    auto stat = statPeer(ctx, *pid);
    util::Duration rtt = std::chrono::steady_clock::now() - start;
    if (!stat) {
      core_.log("DEBUG officialCandidates: {} statPeer FAILED (rtt={}): {} \u2014 skip", idText,
                util::FormatDuration(rtt), stat.error());
      continue;
    }
    if (!stat->Provider) {
      core_.log("DEBUG officialCandidates: {} stat OK but provider=false \u2014 skip", idText);
      continue;
    }
    // Free space equal to need still qualifies.
    if (stat->FreeBytes < need) {
      core_.log("DEBUG officialCandidates: {} insufficient free space ({} < {}) \u2014 skip",
                idText, stat->FreeBytes, need);
      continue;
    }
    core_.log("DEBUG officialCandidates: {} QUALIFIED (rtt={}, free={})", idText,
              util::FormatDuration(rtt), stat->FreeBytes);
    out.push_back(
        {*pid, std::move(stat->SignPubKey), std::string(kTierOfficial), rtt, stat->FreeBytes});
  }
  core_.log("DEBUG officialCandidates: result {} qualified out of {} roster entries", out.size(),
            roster.size());
  return out;
}

// Connects to providers found through the DHT and returns nothing: those that are reached show up
// among the connected peers. Failed connections are ignored, and without a DHT only the peers
// already connected remain.
void Candidates::discoverRoleProviders(const util::Context& ctx) {
  if (!core_.dht) return;
  std::vector<p2p::AddrInfo> found;
  {
    scopedTimeout t(ctx, core_.tuning.roleLookupTimeout);
    found = core_.dht->FindRoleProviders(t.ctx(), kRoleProviderRecords);
  }
  const p2p::PeerId self = core_.host.ID();
  for (const auto& info : found) {
    if (ctx.Done()) return;
    if (info.id == self) continue;
    // Every connection attempt gets its own limit, apart from the one on the lookup.
    scopedTimeout t(ctx, core_.tuning.roleConnectTimeout);
    (void)core_.host.Connect(t.ctx(), info);
  }
}

std::vector<candidatePeer> Candidates::p2pCandidates(const util::Context& ctx, int64_t need,
                                                     const std::set<std::string>& exclude) {
  // Must run before the list of connected peers is taken, or newly found providers would be left
  // out of this round.
  discoverRoleProviders(ctx);
  auto peers = core_.connectedPeers();
  core_.log("DEBUG p2pCandidates: {} connected peers, need={} bytes", peers.size(), need);
  const p2p::PeerId self = core_.host.ID();
  std::vector<candidatePeer> out;
  for (const auto& pid : peers) {
    if (pid == self) continue;
    std::string idText = pid.ToString();
    if (exclude.count(idText)) {
      core_.log("DEBUG p2pCandidates: {} excluded (already confirmed for this hash) \u2014 skip",
                idText);
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    auto stat = statPeer(ctx, pid);
    util::Duration rtt = std::chrono::steady_clock::now() - start;
    if (!stat) {
      core_.log("DEBUG p2pCandidates: {} statPeer FAILED (rtt={}): {} \u2014 skip", idText,
                util::FormatDuration(rtt), stat.error());
      continue;
    }
    if (!stat->Provider) {
      core_.log("DEBUG p2pCandidates: {} stat OK but provider=false \u2014 skip", idText);
      continue;
    }
    if (stat->FreeBytes < need) {
      core_.log("DEBUG p2pCandidates: {} insufficient free space ({} < {}) \u2014 skip", idText,
                stat->FreeBytes, need);
      continue;
    }
    // An official node is also a connected peer, so it is recognized by its signing key and
    // dropped here; otherwise it would count in both tiers. A peer that sends no key cannot be
    // matched and stays in the p2p tier.
    if (!stat->SignPubKey.empty()) {
      std::string keyHex = util::HexEncode(stat->SignPubKey);
      if (official_.tierOf(keyHex) == kTierOfficial) {
        core_.log(
            "DEBUG p2pCandidates: {} is actually official-tier (pubkey {}) \u2014 skip, counted "
            "under official instead",
            idText, keyHex);
        continue;
      }
    }
    core_.log("DEBUG p2pCandidates: {} QUALIFIED (rtt={}, free={}, signPubKey_len={})", idText,
              util::FormatDuration(rtt), stat->FreeBytes, stat->SignPubKey.size());
    out.push_back({pid, std::move(stat->SignPubKey), std::string(kTierP2P), rtt, stat->FreeBytes});
  }
  core_.log("DEBUG p2pCandidates: result {} qualified out of {} connected peers", out.size(),
            peers.size());
  return out;
}

// Having no ranks is a normal outcome, not an error: no center, no candidates, no signing keys or
// a failed request all give nullopt, and the sort then falls back to round-trip time.
std::optional<std::map<std::string, int64_t>> Candidates::rankCandidates(
    const util::Context& ctx, const std::vector<candidatePeer>& cands) {
  if (!core_.center || cands.empty()) return std::nullopt;
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& c : cands) {
    if (c.signPubKey.empty()) continue;
    std::string k = util::HexEncode(c.signPubKey);
    // The set keeps a key shared by several candidates from being requested twice, while the
    // vector keeps the order in which keys were first seen.
    if (seen.insert(k).second) keys.push_back(std::move(k));
  }
  if (keys.empty()) return std::nullopt;
  auto ranks = core_.center->GetRanks(ctx, keys);
  if (!ranks) {
    core_.log("client: fetch candidate ranks: {}", ranks.error());
    return std::nullopt;
  }
  return std::move(*ranks);
}

// Any tier other than the official one is treated as p2p. Candidates are gathered first, then
// ranked in one request for the whole list, then sorted in place.
std::vector<candidatePeer> Candidates::candidateProviders(const util::Context& ctx, int64_t need,
                                                          std::string_view wantTier,
                                                          const std::set<std::string>& exclude) {
  auto out = wantTier == kTierOfficial ? officialCandidates(ctx, need, exclude)
                                       : p2pCandidates(ctx, need, exclude);
  sortCandidatesByRankThenRTT(out, rankCandidates(ctx, out));
  return out;
}

}  // namespace lodestash::client
