// The auditor: the center's watchman over the leases. On every pass it vests
// matured provider earnings, confirms pending leases whose provider holds the
// chunk (and cancels those that stay unverifiable past PendingTimeout),
// checks the provider of every active lease and renews the lease when the
// check passes, and once a provider has gone unverified for longer than
// GraceDuration closes its lease as failed (refund, claw-back, rank penalty)
// and repairs the lost replica on a new provider of the same tier.
//
// "Unverified" counts from the later of the lease's last settlement and the
// last check it passed in this process. A settlement advances last_settled_at
// only by the time paid for, so that time alone lags by up to one token's
// worth, and a healthy provider restarting for a few seconds could find
// itself past the grace. After a center restart only the settlement is known.
//
// It reaches providers only through AuditorNetwork (stat, retrieve, store,
// DHT lookups) and money only through Ledger operations, each one store
// transaction, so a requester's own confirm, heartbeat or close may run
// between two steps of a pass; the ledger refuses or absorbs such races.
//
// Chunks whose repair found no verified holder are remembered in a small
// state file (RepairBacklog) and tried again on later passes, a few per pass,
// until a holder appears or no live lease on the chunk remains.
//
// Thread-safety: one Auditor runs one pass at a time on the thread that
// calls Run (or walk); none of its methods may be called concurrently. The
// network, the ledger and the roster source must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "center/auditor_backlog.h"
#include "center/auditor_network.h"
#include "center/center_config.h"
#include "center/ledger.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/log.h"

namespace lodestash::center {

// The auditor's timing.
struct AuditorConfig {
  util::Duration CheckInterval{0};   // between the starts of two passes
  util::Duration GraceDuration{0};   // how long a provider may stay unverified
  int64_t AuditSampleN = 0;          // active leases per pass given the retrieval check
  util::Duration PendingTimeout{0};  // how long a pending lease may stay unverifiable
};

// The timing the start-up derives from the center configuration:
// CheckInterval is "audit_interval_seconds" when above 0, otherwise the larger
// of "unit_seconds" / 4 (whole seconds) and 5 s; GraceDuration is
// "unit_seconds" x "health_grace_time" seconds, truncated to nanoseconds.
// Values too large for a duration saturate. AuditSampleN and PendingTimeout
// are left 0 for withDefaults.
AuditorConfig AuditorTiming(const Config& cfg);

// Replaces a CheckInterval or GraceDuration of 0 or less by 5 minutes and 1
// hour, and supplies AuditSampleN 5 and PendingTimeout 10 minutes where they
// are 0 or less.
AuditorConfig withDefaults(AuditorConfig c);

// Deadlines of the auditor's network steps.
struct AuditorTimeouts {
  util::Duration lookup = std::chrono::seconds(15);    // one DHT provider search
  util::Duration connect = std::chrono::seconds(15);   // connecting to one peer
  util::Duration stat = std::chrono::seconds(10);      // one stat exchange
  util::Duration retrieve = std::chrono::seconds(20);  // one retrieve exchange
  util::Duration store = std::chrono::seconds(30);     // one store exchange
};

struct AuditorOptions {
  // Where chunks awaiting a repair source are remembered; empty keeps them
  // in memory only.
  std::filesystem::path repairBacklogPath;
  // The wall clock handed to ledger operations and used for every elapsed-
  // time rule; system_clock::now when unset.
  std::function<Time()> now;
  AuditorTimeouts timeouts;
  // Most remembered repairs tried again per pass.
  size_t repairRetriesPerPass = 8;
};

// A consistent copy of the official node list (the service takes it under the
// read side of its configuration lock).
using OfficialRoster = std::function<std::vector<OfficialNodeEntry>()>;

// A provider chosen to receive a repair copy.
struct replacementCandidate {
  p2p::PeerId peerID;
  std::string providerPubkey;  // lowercase hex
};

// Providers a repair must not choose: the failed lease's own peer, and every
// provider that already holds an active or pending lease of the same
// requester for the chunk (opening a lease there returns that lease, so no
// replica would be added).
struct candidateExclusions {
  std::set<std::string> peerIDs;  // base58
  std::set<std::string> pubkeys;  // provider keys, lowercase hex
};

// Answer of a check that found the chunk.
struct verifiedChunk {
  bool passed = false;
  Bytes data;
};

class Auditor {
 public:
  // acfg is completed with withDefaults. A missing log discards.
  Auditor(AuditorNetwork& net, Ledger& ledger, OfficialRoster roster, AuditorConfig acfg,
          util::Log log, AuditorOptions opts = {});

  // The timing in use (completed with withDefaults).
  const AuditorConfig& Timing() const { return acfg_; }

  // Runs a pass at once, then one at every CheckInterval tick, until ctx
  // ends. Passes never overlap: a pass longer than the interval is followed
  // at once by the next, and ticks missed meanwhile are not made up.
  void Run(const util::Context& ctx);

  // ---- The steps of a pass (called by Run; public for tests) ----

  // One pass: vesting, the walk over a snapshot of every lease in key order,
  // then the remembered repairs. Stops before the next lease once ctx ended;
  // a check that failed because ctx ended decides nothing. Lease records that
  // do not decode are skipped and reported in one line per pass. While the
  // network knows no peer (AuditorNetwork::HasPeers) no lease is checked,
  // confirmed, cancelled or failed, and no repair is tried; one line per pass
  // says so.
  void walk(const util::Context& ctx);
  void handlePending(const util::Context& ctx, const Lease& lease);
  void handleActive(const util::Context& ctx, const Lease& lease, bool fullAudit);
  void handlePermanentFail(const util::Context& ctx, const Lease& lease);

  enum class RepairOutcome {
    kEnded,        // repaired, or ended for good (no candidate, no money, refused write, ...)
    kNoSource,     // no verified holder of the chunk was found
    kInterrupted,  // ctx ended before a replacement lease was opened
  };
  RepairOutcome repair(const util::Context& ctx, const Lease& deadLease);

  // The first active lease of the hash in `leases` (key order, provider peer
  // other than excludePeerID) whose provider passes verifyProviderHasChunk.
  struct source {
    Bytes data;
    std::string providerPubkey;
  };
  std::optional<source> findVerifiedSource(const util::Context& ctx,
                                           const std::vector<Lease>& leases,
                                           const std::string& hash,
                                           const std::string& excludePeerID);
  // The first provider of the tier with minFreeBytes free that `exclude`
  // names neither by peer ID nor by key.
  util::Result<replacementCandidate> pickReplacementCandidate(const util::Context& ctx,
                                                              const std::string& tier,
                                                              int64_t minFreeBytes,
                                                              const candidateExclusions& exclude);

  // Locates wantPeerID among the DHT holders of hash and connects to it.
  std::optional<p2p::PeerId> resolveAndConnect(const util::Context& ctx,
                                               const std::string& wantPeerID,
                                               const std::string& hash);
  bool checkReachable(const util::Context& ctx, const std::string& wantPeerID,
                      const std::string& hash);
  verifiedChunk verifyProviderHasChunk(const util::Context& ctx, const std::string& wantPeerID,
                                       const std::string& hash);
  util::Result<protocol::StatResponse> statPeer(const util::Context& ctx, const p2p::PeerId& pid);
  verifiedChunk retrieveAndVerify(const util::Context& ctx, const p2p::PeerId& pid,
                                  const std::string& hash);
  util::Status storeOn(const util::Context& ctx, const p2p::PeerId& pid, const std::string& hash,
                       ByteView blob);

  // "official" when providerPub is the pubkey of an official node, else "p2p".
  std::string tierOf(const std::string& providerPub) const;

  const RepairBacklog& Backlog() const { return backlog_; }

 private:
  Time now() const { return opts_.now ? opts_.now() : std::chrono::system_clock::now(); }
  // One line per pass for the lease records the listing had to skip.
  void logDamaged(const std::vector<std::string>& keys);
  // True, and the lease counted as not judged, while the network knows no
  // peer: a lookup then finds no one, whatever the provider's state.
  bool cannotJudge();
  // Where the grace of an active lease starts: the later of its last
  // settlement and its last passing check.
  Time unverifiedSince(const Lease& lease) const;
  // Drops the passing checks of leases that are not active in `leases`.
  void forgetEndedLeases(const std::vector<Lease>& leases);
  // Adds the dead lease to the backlog, runs its repair, and keeps or drops
  // the entry by the outcome.
  void repairAndRemember(const util::Context& ctx, const Lease& deadLease);
  // Tries a few remembered repairs again (opts_.repairRetriesPerPass), those
  // tried least often first; drops the ones no longer needed.
  void retryRemembered(const util::Context& ctx);

  AuditorNetwork& net_;
  Ledger& ledger_;
  OfficialRoster roster_;
  AuditorConfig acfg_;
  util::Log log_;
  AuditorOptions opts_;
  RepairBacklog backlog_;
  std::set<std::string> triedThisPass_;  // dead leases whose repair ran in this pass
  int64_t unjudged_ = 0;                 // leases of this pass left alone for want of peers
  // When each active lease last passed a check; at most one entry per active
  // lease (forgetEndedLeases runs after every full pass).
  std::unordered_map<std::string, Time> lastPassed_;
};

std::unique_ptr<Auditor> NewAuditor(AuditorNetwork& net, Ledger& ledger, OfficialRoster roster,
                                    AuditorConfig acfg, util::Log log, AuditorOptions opts = {});

// The next time a tick is due after one was consumed at `now`, for a ticker
// whose ticks fall every `interval` from the first due time `due`: ticks
// missed while a pass ran collapse into one that is due at once, and the
// following one keeps the original phase.
util::Clock::time_point nextTickAfter(util::Clock::time_point due, util::Duration interval,
                                      util::Clock::time_point now);

// now - then, saturating instead of overflowing; the zero time counts as
// infinitely long ago.
util::Duration elapsedSince(Time now, Time then);

}  // namespace lodestash::center
