// The auditor's loop and the decisions of one pass: vesting, the walk over
// the leases, pending and active leases, permanent failure, and the repairs
// remembered from earlier passes. The repair itself is in auditor_repair.cpp,
// the network checks in auditor_checks.cpp.
#include "center/auditor.h"

#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include "util/format.h"

namespace lodestash::center {

using namespace std::chrono_literals;

namespace {

// The largest whole number of seconds whose nanosecond count fits 64 signed bits: 9,223,372,036,
// or roughly 292 years.
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;

// Clamps before converting, because the change from seconds to nanoseconds multiplies by 1e9 and
// would overflow. 10,000,000,000 seconds becomes the longest duration instead of a wrapped,
// possibly negative one.
util::Duration secondsSaturated(int64_t s) {
  if (s > kMaxSeconds) return util::Duration::max();
  if (s < -kMaxSeconds) return util::Duration::min();
  return std::chrono::seconds(s);
}

}  // namespace

AuditorConfig AuditorTiming(const Config& cfg) {
  AuditorConfig a;
  // Without a configured interval, a quarter of the unit is used but at least 5 seconds: a unit of
  // 3600 gives 900, and a unit of 12 gives 3, which is raised to 5.
  int64_t interval = cfg.audit_interval_seconds > 0 ? cfg.audit_interval_seconds
                                                    : std::max<int64_t>(cfg.unit_seconds / 4, 5);
  a.CheckInterval = interval > 0 ? secondsSaturated(interval) : util::Duration(300s);
  // unit seconds x health grace in floating point, truncated to nanoseconds;
  // what does not fit a duration (or is not a number) saturates.
  double ns = static_cast<double>(cfg.unit_seconds) * cfg.health_grace_time * 1e9;
  // NaN has to be caught first: it fails both range tests and would reach the cast, where
  // converting it to an integer is undefined. In the normal case 3600 unit seconds and a grace of
  // 1.5 give 5.4e12 ns, which is 90 minutes.
  if (std::isnan(ns) || ns <= 0) {
    a.GraceDuration = util::Duration(0);
  } else if (ns >= 9.2e18) {
    // The limit lies slightly below the 64-bit maximum of about 9.223e18, so whatever goes on to
    // the cast is sure to fit.
    a.GraceDuration = util::Duration::max();
  } else {
    a.GraceDuration = util::Duration(static_cast<int64_t>(ns));
  }
  // A grace of zero would fail an active lease on its first missed check, so zero, negative and
  // NaN results all end up as one hour.
  if (a.GraceDuration <= util::Duration(0)) a.GraceDuration = 1h;
  return a;
}

// Replaces zero or negative settings. The constructor runs every config through here, so the loop
// can rely on a positive interval, grace, sample size and timeout even if the config did not come
// from AuditorTiming.
AuditorConfig withDefaults(AuditorConfig c) {
  if (c.CheckInterval <= util::Duration(0)) c.CheckInterval = 5min;
  if (c.GraceDuration <= util::Duration(0)) c.GraceDuration = 1h;
  if (c.AuditSampleN <= 0) c.AuditSampleN = 5;
  if (c.PendingTimeout <= util::Duration(0)) c.PendingTimeout = 10min;
  return c;
}

// Keeps passes on a fixed grid and drops missed ticks instead of running them in a burst. With due
// 100 and interval 10, now 100 gives 110, and now 127 has missed 2 whole intervals and gives 130.
// The result is later than now whenever the interval is positive; the first check also prevents a
// division by zero.
util::Clock::time_point nextTickAfter(util::Clock::time_point due, util::Duration interval,
                                      util::Clock::time_point now) {
  if (interval <= util::Duration(0)) return now;
  if (now < due) return due;
  auto missed = (now - due) / interval;  // whole intervals already gone by
  return due + interval * (missed + 1);
}

// An unset time counts as infinitely long ago, so it exceeds any timeout short of the maximum. A
// time in the future gives a negative result and exceeds none. Differences too large for 64 bits
// are clamped to the end with the right sign.
util::Duration elapsedSince(Time now, Time then) {
  if (IsZeroTime(then)) return util::Duration::max();
  auto a = now.time_since_epoch().count();
  auto b = then.time_since_epoch().count();
  int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) {
    return a > b ? util::Duration::max() : util::Duration::min();
  }
  return util::Duration(d);
}

// backlog_ reads its path from opts_, because the opts parameter has been moved from by then;
// opts_ must therefore stay declared before backlog_ in the class. A backlog that cannot be loaded
// is logged and does not stop the auditor from starting.
Auditor::Auditor(AuditorNetwork& net, Ledger& ledger, OfficialRoster roster, AuditorConfig acfg,
                 util::Log log, AuditorOptions opts)
    : net_(net),
      ledger_(ledger),
      roster_(std::move(roster)),
      acfg_(withDefaults(acfg)),
      log_(std::move(log)),
      opts_(std::move(opts)),
      backlog_(opts_.repairBacklogPath) {
  if (auto st = backlog_.Load(); !st) log_("auditor: {}", st.error());
}

std::unique_ptr<Auditor> NewAuditor(AuditorNetwork& net, Ledger& ledger, OfficialRoster roster,
                                    AuditorConfig acfg, util::Log log, AuditorOptions opts) {
  return std::make_unique<Auditor>(net, ledger, std::move(roster), acfg, std::move(log),
                                   std::move(opts));
}

// Asks the roster anew on each call, so a promotion or demotion counts from the next lookup.
// Without a roster function every provider is "p2p".
std::string Auditor::tierOf(const std::string& providerPub) const {
  if (roster_) {
    for (const OfficialNodeEntry& n : roster_()) {
      if (n.pubkey == providerPub) return "official";
    }
  }
  return "p2p";
}

// Runs the first pass at once, then one per tick until the context ends. Since due is set before
// the walk, the time a pass takes is part of the interval. With interval 300 and a first pass of
// 700, the second starts immediately, due moves from 300 to 900, and no extra passes are run for
// the ticks lost.
void Auditor::Run(const util::Context& ctx) {
  const util::Duration interval = acfg_.CheckInterval;
  auto due = util::Clock::now() + interval;
  walk(ctx);
  for (;;) {
    auto now = util::Clock::now();
    if (now < due && !ctx.SleepFor(due - now)) return;
    // When a pass overran its tick the sleep is skipped, so a stop has to be noticed here as well.
    if (ctx.Done()) return;
    due = nextTickAfter(due, interval, util::Clock::now());
    walk(ctx);
  }
}

// One pass: vest earnings, judge each lease, drop stale memory, then retry old repairs. A vesting
// error is only logged, since the leases can be judged without it, but without the lease list the
// pass ends.
void Auditor::walk(const util::Context& ctx) {
  if (ctx.Done()) return;
  if (auto vested = ledger_.VestMaturedEarnings(now()); !vested) {
    log_("auditor: vest matured earnings: {}", vested.error());
  } else if (*vested > 0) {
    log_("auditor: vested matured earnings for {} account(s)", *vested);
  }
  std::vector<std::string> damaged;
  auto leases = ledger_.ListAllLeases(&damaged);
  if (!leases) {
    log_("auditor: list leases: {}", leases.error());
    return;
  }
  if (!damaged.empty()) logDamaged(damaged);
  triedThisPass_.clear();
  unjudged_ = 0;
  int64_t fullAudits = 0;
  for (const Lease& lease : *leases) {
    if (ctx.Done()) return;
    if (lease.status == kLeaseActive) {
      // The first AuditSampleN active leases in list order get the full chunk check and the rest
      // only the reachability check. With a sample of 5 and 12 active leases, that makes 5 full
      // checks and 7 light ones.
      bool full = fullAudits < acfg_.AuditSampleN;
      handleActive(ctx, lease, full);
      if (full) ++fullAudits;
    } else if (lease.status == kLeasePending) {
      handlePending(ctx, lease);
    }
  }
  forgetEndedLeases(*leases);
  if (unjudged_ > 0) {
    log_(
        "auditor: the DHT knows no peer \u2014 {} lease(s) not judged this pass (no lease is "
        "failed or cancelled until it knows one)",
        unjudged_);
    return;  // a repair could find neither a holder nor a candidate
  }
  retryRemembered(ctx);
}

// Tells a provider's failure from our own loss of the network: with no peers, every check would
// fail. A true result also counts the lease in unjudged_, so callers must return right after it or
// one lease would be counted twice.
bool Auditor::cannotJudge() {
  if (net_.HasPeers()) return false;
  ++unjudged_;
  return true;
}

void Auditor::logDamaged(const std::vector<std::string>& keys) {
  // A few keys name the records to look at; the count says how many there are.
  constexpr size_t kNamed = 5;
  std::string named;
  // With 7 damaged keys, five are named, ", ..." follows and the count says 7, which keeps the
  // line short however many there are.
  for (size_t i = 0; i < keys.size() && i < kNamed; ++i) {
    named += (i ? ", " : "") + util::Quote(keys[i]);
  }
  if (keys.size() > kNamed) named += ", ...";
  log_("auditor: list leases: skipped {} damaged lease record(s) ({}) \u2014 they are not audited",
       keys.size(), named);
}

// Ends in one of three ways: confirmed if the chunk is verified, cancelled if it is not and the
// timeout has passed, otherwise left for the next pass. The check comes before the age test, so an
// old lease whose provider does hold the chunk is still confirmed.
void Auditor::handlePending(const util::Context& ctx, const Lease& lease) {
  if (cannotJudge()) return;
  verifiedChunk v = verifyProviderHasChunk(ctx, lease.provider_peer_id, lease.hash);
  if (!v.passed && ctx.Done()) return;     // failed only because the service stops
  if (!v.passed && cannotJudge()) return;  // the DHT lost its last peer meanwhile
  if (v.passed) {
    if (auto r = ledger_.ConfirmLease(lease.id, now()); !r) {
      log_("auditor: confirm pending lease {}: {}", lease.id, r.error());
    } else {
      log_(
          "auditor: confirmed pending lease {} independently (requester's own confirmation "
          "never arrived)",
          lease.id);
    }
    return;
  }
  if (elapsedSince(now(), lease.opened_at) > acfg_.PendingTimeout) {
    if (auto r = ledger_.CancelLease(lease.id, now()); !r) {
      log_("auditor: cancel stale pending lease {}: {}", lease.id, r.error());
    } else {
      log_(
          "auditor: cancelled pending lease {} \u2014 never confirmed within {}, full refund "
          "issued",
          lease.id, util::FormatDuration(acfg_.PendingTimeout));
    }
  }
}

void Auditor::handleActive(const util::Context& ctx, const Lease& lease, bool fullAudit) {
  if (cannotJudge()) return;
  // Taken before the network check, which may be slow, so the remembered time is not later than
  // the moment the provider was tested.
  const Time checkedAt = now();
  bool passed = fullAudit ? verifyProviderHasChunk(ctx, lease.provider_peer_id, lease.hash).passed
                          : checkReachable(ctx, lease.provider_peer_id, lease.hash);
  if (passed) {
    // Recorded before Renew and whatever its outcome, so an error in the ledger does not count
    // against a provider that passed.
    lastPassed_[lease.id] = checkedAt;
    if (auto r = ledger_.Renew(lease.id, now()); !r) {
      log_("auditor: renew {}: {}", lease.id, r.error());
    }
    return;
  }
  if (ctx.Done()) return;     // failed only because the service stops
  if (cannotJudge()) return;  // the DHT lost its last peer meanwhile
  // A failed check alone closes nothing. The lease fails only when it has gone unverified for
  // longer than the grace, and one pass in between starts the count again.
  if (elapsedSince(now(), unverifiedSince(lease)) > acfg_.GraceDuration) {
    handlePermanentFail(ctx, lease);
  }
}

// Returns the later of the last passed check and the last settlement. Settled at 10:00 and passed
// at 10:20 gives 10:20; with no remembered pass, as after a restart, the settlement time counts.
Time Auditor::unverifiedSince(const Lease& lease) const {
  auto it = lastPassed_.find(lease.id);
  if (it == lastPassed_.end() || it->second < lease.last_settled_at) return lease.last_settled_at;
  return it->second;
}

void Auditor::forgetEndedLeases(const std::vector<Lease>& leases) {
  if (lastPassed_.empty()) return;
  // The views point into the ids of the caller's list, which outlives this set, so no strings are
  // copied.
  std::unordered_set<std::string_view> active;
  for (const Lease& l : leases) {
    if (l.status == kLeaseActive) active.insert(l.id);
  }
  // Without this, lastPassed_ would keep an entry for every lease that ever passed. A lease closed
  // during this pass is still active in the list given here, so its entry goes in the next pass.
  std::erase_if(lastPassed_, [&](const auto& e) { return !active.contains(e.first); });
}

void Auditor::handlePermanentFail(const util::Context& ctx, const Lease& lease) {
  // Settling at the lease's own last settlement bills nothing for the period
  // in which the provider could not be verified.
  auto refund = ledger_.CloseFailedLease(lease.id, lease.last_settled_at);
  // Without a successful close no repair is started, so a replacement is not sought for a lease
  // that was not closed.
  if (!refund) {
    log_("auditor: close permanently-failed lease {}: {}", lease.id, refund.error());
    return;
  }
  log_(
      "auditor: lease {} permanently failed (provider peer {}, hash {}) \u2014 closed, {} "
      "refunded to requester (including any clawed-back pending earnings), provider rank "
      "penalized, repairing",
      lease.id, lease.provider_peer_id, lease.hash, *refund);
  repairAndRemember(ctx, lease);
}

void Auditor::repairAndRemember(const util::Context& ctx, const Lease& deadLease) {
  // Remembered before the repair starts, so that a stop or a crash in the
  // middle of it leaves the work for the next start.
  if (auto st = backlog_.Add(deadLease.id, now()); !st) {
    log_("auditor: repair {}: remember lease {} for a retry: {}", deadLease.hash, deadLease.id,
         st.error());
  }
  // Keeps retryRemembered, which runs later in the same pass, from trying this lease a second
  // time.
  triedThisPass_.insert(deadLease.id);
  RepairOutcome outcome = repair(ctx, deadLease);
  util::Status st = util::Ok();
  // Only a finished repair leaves the backlog. One without a source is marked as attempted and
  // kept, and an interrupted one is left untouched, so a stop does not count as an attempt.
  switch (outcome) {
    case RepairOutcome::kEnded:
      st = backlog_.Remove(deadLease.id);
      break;
    case RepairOutcome::kNoSource:
      st = backlog_.Attempted(deadLease.id);
      break;
    case RepairOutcome::kInterrupted:
      break;
  }
  if (!st) log_("auditor: {}", st.error());
}

void Auditor::retryRemembered(const util::Context& ctx) {
  if (ctx.Done() || backlog_.Entries().empty()) return;
  // The list is read again because this pass may have closed leases and opened replacements since
  // the first reading.
  auto leases = ledger_.ListAllLeases();
  if (!leases) {
    log_("auditor: list leases: {}", leases.error());
    return;
  }
  auto forget = [&](const std::string& id) {
    if (auto st = backlog_.Remove(id); !st) log_("auditor: {}", st.error());
  };
  size_t tried = 0;
  // Asks for all entries, not just the number of retries allowed, because entries that are skipped
  // or dropped do not use up the limit.
  for (const RepairBacklog::Entry& e : backlog_.Next(backlog_.Entries().size())) {
    if (ctx.Done() || tried >= opts_.repairRetriesPerPass) return;
    if (triedThisPass_.contains(e.lease_id)) continue;
    auto dead = ledger_.GetLease(e.lease_id);
    if (!dead) {
      // Only a lease that is certainly gone is forgotten. After any other error the entry stays,
      // since the record may be readable in a later pass.
      if (util::Is(dead.error(), ErrLeaseNotFound)) {
        forget(e.lease_id);
      } else {
        log_("auditor: repair of lease {}: {}", e.lease_id, dead.error());
      }
      continue;
    }
    // The chunk is no longer paid for by anyone: nothing to restore.
    bool live = false, replaced = false;
    const std::string tier = tierOf(dead->provider_pubkey);
    for (const Lease& l : *leases) {
      if (l.hash != dead->hash || (l.status != kLeasePending && l.status != kLeaseActive)) continue;
      live = true;
      // A replacement must come from the same requester, be opened after e.since and be of the
      // same tier. With e.since at 12:00, a matching lease opened at 12:05 counts, while one from
      // 11:50 is an older replica that does not make up for the loss.
      if (l.requester_pubkey == dead->requester_pubkey && elapsedSince(l.opened_at, e.since) > 0s &&
          tierOf(l.provider_pubkey) == tier) {
        replaced = true;
      }
    }
    if (!live) {
      log_(
          "auditor: repair {}: given up \u2014 no pending or active lease holds the chunk any "
          "more (failed lease {})",
          dead->hash, e.lease_id);
      forget(e.lease_id);
      continue;
    }
    if (replaced) {
      log_(
          "auditor: repair {}: the requester already placed a new {}-tier replica \u2014 "
          "repair of lease {} dropped",
          dead->hash, tier, e.lease_id);
      forget(e.lease_id);
      continue;
    }
    // Counted only when a repair really runs. With a limit of 2 and entries A, B, C and D, where A
    // is dropped, B and C are tried and D waits for a later pass.
    ++tried;
    triedThisPass_.insert(e.lease_id);
    RepairOutcome outcome = repair(ctx, *dead);
    util::Status st = util::Ok();
    if (outcome == RepairOutcome::kEnded) st = backlog_.Remove(e.lease_id);
    if (outcome == RepairOutcome::kNoSource) st = backlog_.Attempted(e.lease_id);
    if (!st) log_("auditor: {}", st.error());
  }
}

}  // namespace lodestash::center
