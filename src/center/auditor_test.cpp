// The auditor's decisions against a fake peer network and a real ledger on
// disk, with a clock the test sets. Scenarios on real hosts are in
// tests/auditor.
#include "center/auditor.h"

#include <gtest/gtest.h>

#include <thread>

#include "center/auditor_testing.h"
#include "center/ledger_test_util.h"
#include "util/atomic_file.h"
#include "util/hex.h"
#include "util/testing/event_recorder.h"
#include "util/testing/log_lines.h"
#include "util/testing/temp_dir.h"

namespace lodestash::center {
namespace {

using namespace std::chrono_literals;

using testing::CountTokens;
using testing::ExampleSettings;
using testing::FakeAuditorNetwork;
using testing::MustOpen;
using util::testing::AnyLineStartsWith;
using util::testing::LogLines;
using util::testing::TempDir;

// Midnight UTC of a fixed day. Ledger times in these tests are offsets from it, so ages and
// timeouts come out as exact numbers.
const Time kT0 = Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 7).time_since_epoch());
// 64 characters, the same length as the hex of a 32-byte key that PubOf returns.
const std::string kRequester(64, 'a');

struct Chunk {
  Bytes data;
  std::string hash;
};
// The length and the fill byte both follow n, so chunks with different n differ in content and
// hash. MakeChunk(1) is 101 bytes of value 1, which is why a peer with 10 free bytes counts as
// full in the repair tests.
Chunk MakeChunk(uint8_t n) {
  Bytes d(100 + n, n);
  return {d, crypto::ContentHash(d)};
}
// The hex of 32 equal bytes: seed 5 gives "05" repeated 32 times. Peer repair derives the provider
// key by hex-encoding what the peer's stat answer carries, so the results can be compared with
// this string directly.
std::string PubOf(uint8_t seed) { return util::HexEncode(Bytes(32, seed)); }

// ---- timing ----

TEST(AuditorTiming, FromConfigAndDefaults) {
  // The first three fields go into the Config, the last two are what AuditorTiming must make of
  // them.
  struct Case {
    int64_t unit, interval;
    double health;
    util::Duration wantInterval, wantGrace;
  };
  // In the rows without an explicit interval, the interval is a quarter of the unit but at least 5
  // s: 3600 gives 900 s, 60 gives 15 s, and 10 would give 2.5 s and is raised to 5 s. The grace is
  // the unit times the health factor, 3600 * 0.5 = 1800 s, and falls back to one hour when that
  // product is zero or not a number.
  const Case cases[] = {
      {3600, 0, 1.0, 900s, 3600s},
      {60, 0, 1.0, 15s, 60s},
      {10, 0, 1.0, 5s, 10s},
      {2, 0, 1.0, 5s, 2s},
      {3600, 0, 0.0, 900s, 1h},  // no health grace: 1 hour
      {3600, 0, 0.5, 900s, 1800s},
      {0, 0, 1.0, 5s, 1h},                          // a file without the unit
      {3600, 7, 1.0, 7s, 3600s},                    // an explicit interval wins
      {10, 0, 1.5e300, 5s, util::Duration::max()},  // saturates
      {10, 0, std::nan(""), 5s, 1h},
      {1, int64_t{1} << 62, 1.0, util::Duration::max(), 1s},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.unit_seconds = c.unit;
    cfg.health_grace_time = c.health;
    cfg.audit_interval_seconds = c.interval;
    AuditorConfig a = AuditorTiming(cfg);
    EXPECT_EQ(a.CheckInterval, c.wantInterval) << c.unit << " " << c.health;
    EXPECT_EQ(a.GraceDuration, c.wantGrace) << c.unit << " " << c.health;
    // The sample size and the pending timeout have no input in these rows, so every row must end
    // at the same two values once the defaults are applied.
    AuditorConfig d = withDefaults(a);
    EXPECT_EQ(d.AuditSampleN, 5);
    EXPECT_EQ(d.PendingTimeout, 10min);
  }
  AuditorConfig zero = withDefaults({});
  EXPECT_EQ(zero.CheckInterval, 5min);
  EXPECT_EQ(zero.GraceDuration, 1h);
  // Fields in order: check interval, grace, sample size, pending timeout. Values that are already
  // set must survive withDefaults.
  AuditorConfig kept = withDefaults({1s, 2s, 3, 4s});
  EXPECT_EQ(kept.CheckInterval, 1s);
  EXPECT_EQ(kept.GraceDuration, 2s);
  EXPECT_EQ(kept.AuditSampleN, 3);
  EXPECT_EQ(kept.PendingTimeout, 4s);
}

TEST(AuditorTiming, MissedTicksCollapseAndKeepTheirPhase) {
  const util::Clock::time_point due{100s};
  EXPECT_EQ(nextTickAfter(due, 10s, due - 3s), due);         // not due yet
  EXPECT_EQ(nextTickAfter(due, 10s, due), due + 10s);        // consumed on time
  // At 135 s the ticks of 100, 110, 120 and 130 s have passed. They count as one, and the next is
  // 140 s, still on the multiples of ten, not 145 s.
  EXPECT_EQ(nextTickAfter(due, 10s, due + 35s), due + 40s);  // three missed, one taken
  // A tick that falls exactly on the current time is used up as well, so the result lies strictly
  // after now once the due time has been reached.
  EXPECT_EQ(nextTickAfter(due, 10s, due + 40s), due + 50s);
}

// The later time comes first and the earlier one second; swapped arguments give a negative
// duration. Distances too large for a Duration must clamp to its limits, because a wrapped value
// could turn a very old time into a recent one.
TEST(AuditorTiming, ElapsedSinceSaturates) {
  EXPECT_EQ(elapsedSince(kT0 + 5s, kT0), 5s);
  EXPECT_EQ(elapsedSince(kT0, kT0 + 5s), -5s);
  EXPECT_EQ(elapsedSince(kT0, kZeroTime), util::Duration::max());
  EXPECT_EQ(elapsedSince(Time::min() + 1ns, Time::max()), util::Duration::min());
}

// ---- passes against the fake network ----

class AuditorTest : public ::testing::Test {
 public:
  void SetUp() override {
    LedgerSettings s = ExampleSettings();
    s.bootstrapGrant = 100000;
    ledger_ = MustOpen(dir_.path(), s);
    ASSERT_NE(ledger_, nullptr);
    // The account is registered before the tokens are counted, so that its grant is part of the
    // total TearDown compares with.
    ASSERT_TRUE(ledger_->RegisterAccount(kRequester).ok());
    tokens_ = CountTokens(*ledger_).total;
  }
  // Runs after each test of the fixture: whatever leases were opened, renewed, closed or repaired,
  // tokens may only move between accounts, leases and pools. A test that registers another account
  // must count again, and one that damages a record must put it back first.
  void TearDown() override {
    auto c = CountTokens(*ledger_);
    EXPECT_FALSE(c.negative) << c.detail;
    EXPECT_EQ(c.total, tokens_) << "tokens created or destroyed";
  }

  // Replaces the current auditor with a new one over the same network, ledger and log, so a second
  // call acts as a restart: what the old one kept only in memory is gone. The clock and the roster
  // are read through callbacks and may change later, but timing_ is handed over here and must be
  // set before the call.
  Auditor& auditor(AuditorOptions o = {}) {
    if (!o.now) o.now = [this] { return now_; };
    auditor_ = NewAuditor(
        net_, *ledger_, [this] { return roster_; }, timing_, log_.Log(), std::move(o));
    return *auditor_;
  }
  // Runs one walk to its end on the calling thread, with a context that is never cancelled. An
  // auditor with default options is built on first use; a test that needs other options calls
  // auditor() first.
  void pass() {
    if (!auditor_) auditor();
    auditor_->walk(util::Context::Background());
  }

  // A provider peer that holds the chunk and announces it.
  FakeAuditorNetwork::Peer& holder(uint8_t seed, const Chunk& c) {
    auto& p = net_.AddPeer(seed);
    p.blocks[c.hash] = c.data;
    net_.Announce(c.hash, p.id);
    return p;
  }
  // Opens a one-block lease at now_ and, unless told otherwise, confirms it at the same moment. A
  // test sets the age of a lease by moving now_ before this call. Ids count up in order of
  // opening, L1, L2 and so on, and several tests spell them out.
  std::string open(uint8_t seed, const Chunk& c, bool confirm = true,
                   const std::string& requester = kRequester) {
    auto o = ledger_->OpenLease(requester, PubOf(seed), FakeAuditorNetwork::PeerOf(seed).ToString(),
                                c.hash, 1, now_);
    EXPECT_TRUE(o.ok()) << o.error().Message();
    if (confirm) {
      EXPECT_TRUE(ledger_->ConfirmLease(o->lease_id, now_).ok());
    }
    return o->lease_id;
  }
  // Returns a snapshot, so it has to be called again after a pass to see the changes. A failed
  // read marks the test as failed and yields an empty Lease, which lets the remaining checks run.
  Lease lease(const std::string& id) {
    auto l = ledger_->GetLease(id);
    EXPECT_TRUE(l.ok()) << id;
    return l ? *l : Lease{};
  }
  // Adds the peer to the network but leaves roster_ alone, so that a test can spoil the entry and
  // choose its place in the order.
  OfficialNodeEntry official(uint8_t seed) {
    auto& p = net_.AddPeer(seed);
    return OfficialNodeEntry{PubOf(seed), p.id.ToString(), {p.addrs.at(0).ToString()}};
  }
  FakeAuditorNetwork::Peer& peer(uint8_t seed) { return net_.At(FakeAuditorNetwork::PeerOf(seed)); }
  // Both sides are booked in one transaction, the debit as a negative credit, so the token total
  // stays the same.
  void moveAll(const std::string& from, const std::string& to) {
    int64_t all = ledger_->GetAccount(from)->spendable;
    ASSERT_TRUE(ledger_
                    ->Update([&](WriteTxn& tx) -> Status {
                      LS_TRY_STATUS(creditAccount(tx, from, -all));
                      return creditAccount(tx, to, all);
                    })
                    .ok());
  }
  // Keeps the order of the ledger's listing. The tests that index the result expect the
  // replacement, opened last, at the end.
  std::vector<std::string> leasesOf(const std::string& hash, std::string_view status) {
    std::vector<std::string> out;
    auto all = ledger_->ListAllLeases();
    EXPECT_TRUE(all.ok());
    for (const Lease& l : all ? *all : std::vector<Lease>{}) {
      if (l.hash == hash && l.status == status) out.push_back(l.id);
    }
    return out;
  }

  // Members are destroyed in reverse order: the auditor goes first, while the network, ledger and
  // log it was given still exist, and the directory goes last, after the ledger that keeps its
  // files there.
  TempDir dir_;
  std::unique_ptr<Ledger> ledger_;
  int64_t tokens_ = 0;
  FakeAuditorNetwork net_;
  LogLines log_;
  Time now_ = kT0;
  std::vector<OfficialNodeEntry> roster_;
  // One minute between checks, one hour of grace, five full checks per pass, and ten minutes until
  // a pending lease is cancelled. The times in the tests below are chosen around these limits.
  AuditorConfig timing_{1min, 1h, 5, 10min};
  std::unique_ptr<Auditor> auditor_;
};

TEST_F(AuditorTest, FullChecksGoToTheFirstLeasesInKeyByteOrder) {
  auto& p = net_.AddPeer(1);
  std::vector<Chunk> chunks;
  for (uint8_t i = 1; i <= 13; ++i) {
    chunks.push_back(MakeChunk(i));
    p.blocks[chunks.back().hash] = chunks.back().data;
    net_.Announce(chunks.back().hash, p.id);
    open(1, chunks.back(), false);
  }
  // Six leases stay active. In byte order they are L1, L10, L11, L12, L13, L2, so the five full
  // checks of the pass are used up before L2, which gets only a stat although it is the second
  // oldest.
  for (int i : {1, 2, 10, 11, 12, 13})
    ASSERT_TRUE(ledger_->ConfirmLease("L" + std::to_string(i), now_).ok());
  for (int i = 3; i <= 9; ++i)
    ASSERT_TRUE(ledger_->CancelLease("L" + std::to_string(i), now_).ok());
  pass();
  std::vector<std::string> full;
  // Lease numbers start at 1 and the vector at 0, hence i - 1.
  for (int i : {1, 10, 11, 12, 13}) full.push_back(p.id.ToString() + " " + chunks[i - 1].hash);
  EXPECT_EQ(net_.Calls("retrieve"), full);
  EXPECT_EQ(net_.Calls("stat"), std::vector<std::string>{p.id.ToString()});  // L2
  // One lookup for each of the six active leases; the seven cancelled ones cause no network
  // traffic.
  EXPECT_EQ(net_.Calls("find").size(), 6u);
}

TEST_F(AuditorTest, GraceIsMeasuredFromTheLastSettlement) {
  Chunk c = MakeChunk(1);
  auto& p = holder(1, c);
  std::string id = open(1, c);
  // Two hours since opening is already past the one-hour grace, but the provider still passes its
  // check, so the lease is renewed instead of being closed.
  now_ = kT0 + 2h;
  pass();  // healthy: renewed, last settled moves to T0 + 2h
  EXPECT_EQ(lease(id).last_settled_at, kT0 + 2h);
  p.reachable = false;
  now_ = kT0 + 3h;  // exactly the grace: not more
  pass();
  EXPECT_EQ(lease(id).status, kLeaseActive);
  // One second more than an hour after the settlement at T0 + 2h, which is enough to close the
  // lease.
  now_ = kT0 + 3h + 1s;
  pass();
  Lease l = lease(id);
  EXPECT_EQ(l.status, kLeaseClosed);
  EXPECT_EQ(l.last_settled_at, kT0 + 2h);  // nothing billed for the unverified hour
  EXPECT_EQ(ledger_->GetAccount(PubOf(1))->rank, -1);
  EXPECT_TRUE(log_.HasPrefix("auditor: lease " + id + " permanently failed (provider peer " +
                             p.id.ToString() + ", hash " + c.hash +
                             ") \u2014 closed, 148 refunded"))
      << ::testing::PrintToString(log_);
}

// A renewal pays whole tokens only (30 min here), so the last settlement lags
// the last passing check; the grace counts from the later of the two, and
// only the settlement is known to an auditor that restarted since.
TEST_F(AuditorTest, GraceCountsFromTheLastPassingCheckToo) {
  struct Case {
    const char* name;
    bool restart;
    // Added to kT0, not to the time of the check.
    util::Duration downUntil;  // after the passing check at T0 + 50 min
    std::string_view want;
  };
  // The check passes at 50 min and the settlement stands at 30 min. At 1h35 that is 45 min since
  // the check, within the grace, but 65 min since the settlement, which is what closes the lease
  // after a restart. At 1h51 the check itself is 61 min old.
  const Case cases[] = {
      {"within the grace of the check", false, 1h + 35min, kLeaseActive},
      {"past the grace of the check", false, 1h + 51min, kLeaseClosed},
      {"restarted: from the settlement", true, 1h + 35min, kLeaseClosed},
  };
  uint8_t seed = 1;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Chunk c = MakeChunk(seed);
    holder(seed, c);
    // The clock goes back for each case. Every case has its own peer, chunk and lease, and the
    // lease of the case before is closed by then.
    now_ = kT0;
    std::string id = open(seed, c);
    auditor();
    now_ = kT0 + 50min;
    pass();
    ASSERT_EQ(lease(id).last_settled_at, kT0 + 30min);
    peer(seed).reachable = false;
    // The new auditor never saw the check at 50 min and has only the ledger's settlement time to
    // go by.
    if (tc.restart) auditor();
    now_ = kT0 + tc.downUntil;
    pass();
    EXPECT_EQ(lease(id).status, tc.want);
    if (lease(id).status == kLeaseActive) {
      ASSERT_TRUE(ledger_->Close(id, now_).ok());  // out of the next case's passes
    }
    ++seed;
  }
}

TEST_F(AuditorTest, PendingLeaseConfirmedOrCancelledAfterTheTimeout) {
  Chunk held = MakeChunk(1), lost = MakeChunk(2);
  holder(1, held);
  // This peer is reachable but neither holds nor announces the chunk, so its lease can never be
  // confirmed.
  net_.AddPeer(2);
  std::string ok = open(1, held, false), stale = open(2, lost, false);
  // Read after both deposits were taken, so the rise of 148 at the end is the refund of the stale
  // lease alone.
  int64_t before = ledger_->GetAccount(kRequester)->spendable;
  now_ = kT0 + 10min;  // exactly the timeout
  pass();
  EXPECT_EQ(lease(ok).status, kLeaseActive);
  EXPECT_TRUE(log_.Has("auditor: confirmed pending lease " + ok +
                       " independently (requester's own confirmation never arrived)"));
  EXPECT_EQ(lease(stale).status, kLeasePending);
  now_ += 1s;
  pass();
  EXPECT_EQ(lease(stale).status, kLeaseCancelled);
  EXPECT_TRUE(log_.Has("auditor: cancelled pending lease " + stale +
                       " \u2014 never confirmed within 10m0s, full refund issued"));
  EXPECT_EQ(ledger_->GetAccount(kRequester)->spendable, before + 148);
}

// Providers that misbehave fail their check, which is all that happens to
// them: the pass goes on to the next lease, and only time turns failures into
// a cancellation.
TEST_F(AuditorTest, MisbehavingProvidersFailTheirCheckAndThePassGoesOn) {
  struct Case {
    const char* name;
    // Applied once the peer holds its chunk and the records are in place, but before the lease is
    // opened.
    std::function<void(FakeAuditorNetwork::Peer&, const Chunk&)> spoil;
    bool announced = true;
  };
  const Case cases[] = {
      {"answers stat but never retrieve", [](auto& p, auto&) { p.statOnly = true; }},
      {"returns wrong bytes", [](auto& p, auto&) { p.wrongBytes = true; }},
      {"stalls until the deadline", [](auto& p, auto&) { p.stall = true; }},
      {"announces a chunk it does not hold", [](auto& p, auto& c) { p.blocks.erase(c.hash); }},
      {"cannot be reached", [](auto& p, auto&) { p.reachable = false; }},
      {"only garbage records in the DHT", [](auto&, auto&) {}, false},
  };
  AuditorOptions o;
  // Short limits for every kind of call, so that the stalling provider delays a pass only briefly.
  o.timeouts = {50ms, 50ms, 50ms, 50ms, 50ms};
  uint8_t seed = 1;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case takes two seeds, one for the bad provider and one for a good one. The good lease
    // is opened second, so confirming it shows that the pass got beyond the failed check.
    Chunk bad = MakeChunk(seed), good = MakeChunk(seed + 1);
    auto& b = net_.AddPeer(seed);
    b.blocks[bad.hash] = bad.data;
    if (tc.announced) {
      net_.Announce(bad.hash, b.id);
    } else {
      net_.AnnounceRaw(bad.hash, p2p::AddrInfo{});  // no peer ID at all
      // Seed 99 was never added to the network, and the record names a peer other than the lease's
      // provider.
      net_.AnnounceRaw(bad.hash, p2p::AddrInfo{FakeAuditorNetwork::PeerOf(99), {}});
      net_.AnnounceRaw(bad.hash, p2p::AddrInfo{b.id, {}});  // the right peer, no address
    }
    holder(seed + 1, good);
    tc.spoil(b, bad);
    now_ = kT0;
    std::string badID = open(seed, bad, false), goodID = open(seed + 1, good, false);
    auditor(o);
    // One minute is well within the ten-minute timeout, so a failed check alone must leave the
    // lease pending. The second pass, at eleven minutes, is past it.
    now_ = kT0 + 1min;
    pass();
    EXPECT_EQ(lease(badID).status, kLeasePending);
    EXPECT_EQ(lease(goodID).status, kLeaseActive);  // the pass went on
    now_ = kT0 + 11min;
    pass();
    EXPECT_EQ(lease(badID).status, kLeaseCancelled);
    EXPECT_TRUE(log_.Has("auditor: cancelled pending lease " + badID +
                         " \u2014 never confirmed within 10m0s, full refund issued"));
    seed += 2;
  }
}

TEST_F(AuditorTest, LedgerErrorMidPassIsLoggedAndThePassGoesOn) {
  const std::string other(64, 'e');
  ASSERT_TRUE(ledger_->RegisterAccount(other).ok());
  // The new account brings its own grant, so the total TearDown compares with has to be taken
  // again.
  tokens_ = CountTokens(*ledger_).total;
  Chunk c1 = MakeChunk(1), c2 = MakeChunk(2);
  holder(1, c1);
  holder(2, c2);
  // The leases have different requesters, so damage to one account can stop only one of the two
  // renewals.
  std::string broken = open(1, c1), fine = open(2, c2, true, other);
  std::string good;
  ASSERT_TRUE(ledger_
                  ->View([&](ReadTxn& tx) -> Status {
                    LS_TRY(auto v, tx.Get(Bucket::kAccounts, kRequester));
                    // Copied into a string of the test's own, because it is written back long
                    // after this transaction has ended.
                    good = std::string(*v);
                    return util::Ok();
                  })
                  .ok());
  ASSERT_TRUE(
      ledger_->Update([&](WriteTxn& tx) { return tx.Put(Bucket::kAccounts, kRequester, "{"); })
          .ok());
  now_ = kT0 + 2h;  // renewals owe 4 and need a top-up from the requester
  pass();
  EXPECT_TRUE(log_.HasPrefix("auditor: renew " + broken + ": ")) << ::testing::PrintToString(log_);
  EXPECT_EQ(lease(broken).last_settled_at, kT0);  // rolled back
  EXPECT_EQ(lease(fine).last_settled_at, kT0 + 2h);
  // Restored before TearDown counts the tokens. The old bytes are still right, because the failed
  // renewal was rolled back and the other lease belongs to another account.
  ASSERT_TRUE(
      ledger_->Update([&](WriteTxn& tx) { return tx.Put(Bucket::kAccounts, kRequester, good); })
          .ok());
}

TEST_F(AuditorTest, DamagedLeaseRecordIsSkippedAndThePassGoesOn) {
  Chunk c1 = MakeChunk(1), c2 = MakeChunk(2);
  holder(1, c1);
  holder(2, c2);
  // The damaged record belongs to the lease opened first, so the pass has to get past it to
  // confirm the second one.
  std::string broken = open(1, c1), fine = open(2, c2, false);
  std::string good;
  auto put = [&](std::string_view v) {
    ASSERT_TRUE(
        ledger_->Update([&](WriteTxn& tx) { return tx.Put(Bucket::kLeases, broken, v); }).ok());
  };
  ASSERT_TRUE(ledger_
                  ->View([&](ReadTxn& tx) -> Status {
                    LS_TRY(auto v, tx.Get(Bucket::kLeases, broken));
                    good = std::string(*v);
                    return util::Ok();
                  })
                  .ok());
  put("{");
  pass();
  EXPECT_EQ(lease(fine).status, kLeaseActive);  // the pending lease after it was confirmed
  EXPECT_EQ(log_.CountPrefix("auditor: list leases: "), 1u) << ::testing::PrintToString(log_);
  EXPECT_TRUE(log_.HasPrefix("auditor: list leases: skipped 1 damaged lease record(s) (\"" +
                             broken + "\")"));
  put(good);
}

// Right after a start with no reachable official node the DHT knows no peer
// and every lookup comes back empty, which says nothing about the providers.
TEST_F(AuditorTest, NothingIsJudgedWhileTheDHTKnowsNoPeer) {
  Chunk c1 = MakeChunk(1), c2 = MakeChunk(2);
  holder(1, c1);
  holder(2, c2);
  // One lease of each kind, because a failed check would close the active one and cancel the
  // pending one.
  std::string active = open(1, c1), pending = open(2, c2, false);
  now_ = kT0 + 5h;  // past both the grace and the pending timeout
  net_.SetRoutingPeers(false);
  pass();
  pass();
  // Not even a lookup or a connection is attempted while the routing table is empty.
  EXPECT_TRUE(net_.Calls().empty());
  EXPECT_EQ(log_.Count("auditor: the DHT knows no peer \u2014 2 lease(s) not judged this pass (no "
                       "lease is failed or cancelled until it knows one)"),
            2u)
      << ::testing::PrintToString(log_);

  // The table empties while the first lease is being checked.
  net_.SetRoutingPeers(true);
  // The pass starts with a filled table and loses it at the first lookup. At five hours a failed
  // check would end either lease, so both keeping their status shows that the table is looked at
  // again during the pass.
  net_.OnCall([&](const std::string& call) {
    if (call == "find " + c1.hash) net_.SetRoutingPeers(false);
  });
  pass();
  EXPECT_EQ(lease(active).status, kLeaseActive);
  EXPECT_EQ(lease(pending).status, kLeasePending);

  // The hook has to go before the table is filled again, or the next lookup of the first chunk
  // would empty it once more.
  net_.OnCall({});
  net_.SetRoutingPeers(true);
  pass();
  // Once the table is filled both providers pass, and the five hours without a verdict cost
  // neither of them the lease.
  EXPECT_EQ(lease(active).last_settled_at, now_);
  EXPECT_EQ(lease(pending).status, kLeaseActive);
}

TEST_F(AuditorTest, ShutdownDuringAPassDecidesNothing) {
  Chunk c1 = MakeChunk(1), c2 = MakeChunk(2);
  auto& p = holder(1, c1);
  holder(2, c2);
  std::string active = open(1, c1), pending = open(2, c2, false);
  p.stall = true;
  now_ = kT0 + 5h;  // past both the grace and the pending timeout
  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  // Cancels in the middle of the first lease's check, while the auditor connects to the provider
  // that stalls. The failure that follows comes from the stop and must not count against the
  // provider.
  net_.OnCall([&, cancel = cancel](const std::string& call) {
    if (call.starts_with("connect " + p.id.ToString())) cancel();
  });
  // walk is called directly because pass() uses a context that cannot be cancelled.
  auditor().walk(ctx);
  EXPECT_EQ(lease(active).status, kLeaseActive);
  EXPECT_EQ(lease(pending).status, kLeasePending);
  EXPECT_TRUE(net_.Calls("retrieve").empty());  // stopped before the next lease
  EXPECT_EQ(net_.Calls("find"), std::vector<std::string>{c1.hash});
}

TEST_F(AuditorTest, RunPassesAtOnceThenOnEveryTickUntilTheContextEnds) {
  Chunk c = MakeChunk(1);
  holder(1, c);
  open(1, c);
  util::testing::EventRecorder<std::string> lookups;
  // The hook runs on the thread of Run while the test thread waits on the recorder.
  net_.OnCall([&](const std::string& call) {
    if (call.starts_with("find ")) lookups.Push(call);
  });
  // Set before auditor() because the configuration is handed over there. With the fixture's one
  // minute the wait below would take minutes.
  timing_.CheckInterval = 10ms;
  auditor();
  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  std::thread run([&, ctx = ctx] { auditor_->Run(ctx); });
  // With one lease each pass makes one lookup, so three lookups are the immediate pass and two
  // ticks. This is an EXPECT and not an ASSERT: an early return would skip cancel and join, and
  // destroying a thread that was not joined ends the whole program.
  EXPECT_TRUE(lookups.WaitFor([](const auto& v) { return v.size() >= 3; }));
  cancel();
  run.join();  // returns once the context ended
}

// ---- repair ----

TEST_F(AuditorTest, OfficialRepairTakesTheFirstUsableNodeInConfigurationOrder) {
  Chunk c = MakeChunk(1);
  roster_.push_back(official(1));  // the node that dies
  auto badID = official(2);
  // This entry is dropped when its peer ID fails to parse, before any connection is made.
  badID.peer_id = "not-a-peer-id";
  auto badAddr = official(3);
  // The first address of the entry is still good; a single one that does not parse rules out the
  // whole node.
  badAddr.multiaddrs.push_back("/garbage");
  auto full = official(4);
  // Ten bytes are less than the 101 of the chunk, so the node answers the stat but has no room.
  net_.At(FakeAuditorNetwork::PeerOf(4)).stat.FreeBytes = 10;
  auto holding = official(8);  // already holds the requester's lease
  auto chosen = official(5), later = official(6);
  // All the unusable nodes stand before the chosen one, so each must be skipped to reach it, and
  // the usable node 6 stands behind it.
  roster_.insert(roster_.end(), {badID, badAddr, full, holding, chosen, later});
  holder(1, c);
  auto& peer = holder(7, c);  // the verified source, a peer replica
  holder(8, c);
  net_.AnnounceRole(peer.id);
  // The order matters: the search for a source goes through the leases in listing order and stops
  // at the first holder that verifies. That makes node 7 the one that is paid, although node 8
  // holds the chunk too.
  std::string dead = open(1, c), src = open(7, c), held = open(8, c);
  net_.At(FakeAuditorNetwork::PeerOf(1)).reachable = false;
  int64_t pool = *ledger_->GetRebalanceReserveBalance();
  now_ = kT0 + 2h;
  pass();
  EXPECT_EQ(lease(dead).status, kLeaseClosed);
  auto fresh = leasesOf(c.hash, kLeaseActive);
  ASSERT_EQ(fresh.size(), 3u);  // the source's, node 8's and the replacement
  Lease repl = lease(fresh[2]);
  EXPECT_EQ(repl.provider_pubkey, PubOf(5));
  EXPECT_EQ(repl.first_period_payment, 0);
  EXPECT_TRUE(log_.Has("auditor: repaired " + c.hash + " \u2014 new official-tier lease " +
                       repl.id + " on " + chosen.peer_id));
  EXPECT_TRUE(log_.Has("auditor: repair " + c.hash + ": paid 2 to " + PubOf(7) +
                       " for serving the repair read"));
  EXPECT_EQ(*ledger_->GetRebalanceReserveBalance(),
            pool - 2 + 2);  // paid out, refilled by the new lease
  EXPECT_TRUE(auditor_->Backlog().Entries().empty());
  // The search ends at the first node with room, so node 6 is never asked.
  for (const auto& call : net_.Calls("stat"))
    EXPECT_NE(call, FakeAuditorNetwork::PeerOf(6).ToString());
}

TEST_F(AuditorTest, PeerRepairFindsCandidatesThroughTheRoleKey) {
  Chunk c = MakeChunk(1);
  roster_.push_back(official(9));  // holds room, but is never announced in the role
  holder(1, c);
  holder(2, c);
  auto& full = net_.AddPeer(3);
  // One free byte cannot take the 101-byte chunk.
  full.stat.FreeBytes = 1;
  auto& keyless = net_.AddPeer(4);
  keyless.stat.SignPubKey = Bytes(5, 4);  // not a signing key
  auto& ok = net_.AddPeer(5);
  // The failed provider is announced in the role as well; it is left out by its peer ID. Peer 2,
  // the source, is not announced and so is no candidate.
  for (auto* p : {&net_.At(FakeAuditorNetwork::PeerOf(1)), &full, &keyless, &ok})
    net_.AnnounceRole(p->id);
  std::string dead = open(1, c);
  open(2, c);
  net_.At(FakeAuditorNetwork::PeerOf(1)).answers = false;
  now_ = kT0 + 2h;
  pass();
  auto active = leasesOf(c.hash, kLeaseActive);
  ASSERT_EQ(active.size(), 2u);
  // Index 0 is the source's lease L2, index 1 the replacement.
  EXPECT_EQ(lease(active[1]).provider_pubkey, PubOf(5));
  EXPECT_EQ(lease(active[1]).provider_peer_id, ok.id.ToString());
  EXPECT_TRUE(log_.HasPrefix("auditor: repaired " + c.hash + " \u2014 new p2p-tier lease "));
}

// A provider that already holds a live lease of the requester for the chunk
// is no replacement: opening a lease there returns that lease and adds no
// replica.
TEST_F(AuditorTest, RepairSkipsProvidersThatAlreadyHoldTheRequestersLease) {
  Chunk c = MakeChunk(1);
  holder(1, c);
  auto& src = holder(2, c);         // the source, itself a role provider
  auto& pending = net_.AddPeer(3);  // a pending lease of the requester
  auto& renamed = net_.AddPeer(4);  // its key holds a lease under an older peer ID
  auto& chosen = net_.AddPeer(5);
  for (auto* p : {&src, &pending, &renamed, &chosen}) net_.AnnounceRole(p->id);
  std::string dead = open(1, c);
  open(2, c);
  // Pending leases rule a provider out just as active ones do.
  open(3, c, false);
  now_ = kT0 + (1h + 50min);  // young enough to stay within its grace
  // Opened directly because the key and the peer ID belong to different seeds. Peer 4 is not
  // excluded by its peer ID; only the key in its stat answer shows that the account already has a
  // lease.
  auto o = ledger_->OpenLease(kRequester, PubOf(4), FakeAuditorNetwork::PeerOf(9).ToString(),
                              c.hash, 1, now_);
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(ledger_->ConfirmLease(o->lease_id, now_).ok());
  peer(1).reachable = false;
  now_ = kT0 + 2h;
  pass();
  EXPECT_EQ(lease(dead).status, kLeaseClosed);
  // L1 to L4 were opened above, so L5 is a new lease and not one of those returned again.
  EXPECT_TRUE(log_.HasPrefix("auditor: repaired " + c.hash + " \u2014 new p2p-tier lease L5 on " +
                             chosen.id.ToString()))
      << ::testing::PrintToString(log_);
  EXPECT_EQ(lease("L5").provider_pubkey, PubOf(5));
  // Exactly one store: no copy was tried on any of the excluded providers.
  EXPECT_EQ(net_.Calls("store"), std::vector<std::string>{chosen.id.ToString() + " " + c.hash});
}

TEST_F(AuditorTest, SourceWithoutProviderKeyServesTheCopyUnpaid) {
  Chunk c = MakeChunk(1);
  holder(1, c);
  auto& src = holder(2, c);
  auto& cand = net_.AddPeer(3);
  net_.AnnounceRole(cand.id);
  std::string dead = open(1, c);
  // open() always passes a key, so this lease is opened by hand. Its provider can be checked by
  // peer ID and can serve the copy, but there is no account to pay, and the payout step is
  // skipped.
  auto o = ledger_->OpenLease(kRequester, "", src.id.ToString(), c.hash, 1, now_);
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(ledger_->ConfirmLease(o->lease_id, now_).ok());
  peer(1).reachable = false;
  now_ = kT0 + 2h;
  pass();
  EXPECT_TRUE(log_.HasPrefix("auditor: repaired " + c.hash + " \u2014 new p2p-tier lease L3 on " +
                             cand.id.ToString()));
  EXPECT_FALSE(log_.HasPrefix("auditor: repair " + c.hash + ": paid"));
}

// A chunk whose repair found no verified holder is remembered on disk, and a
// later pass (here after a restart) repairs it once a holder answers again.
TEST_F(AuditorTest, UnrepairedChunkIsRememberedAcrossARestartAndRepairedLater) {
  Chunk c = MakeChunk(1);
  holder(1, c);
  auto& src = holder(2, c);
  auto& cand = net_.AddPeer(3);
  net_.AnnounceRole(cand.id);
  AuditorOptions o;
  o.repairBacklogPath = dir_.path() / "auditor_repairs.json";
  std::string dead = open(1, c);
  now_ = kT0 + (1h + 50min);
  std::string other = open(2, c);  // young enough to be within its grace
  peer(1).reachable = false;
  // With both holders down, the repair finds no source to copy from, which is the outcome that is
  // retried.
  src.reachable = false;
  now_ = kT0 + 2h;
  auditor(o);
  pass();
  EXPECT_EQ(lease(dead).status, kLeaseClosed);
  EXPECT_EQ(lease(other).status, kLeaseActive);
  EXPECT_TRUE(log_.Has("auditor: repair " + c.hash +
                       ": no verified source holds the chunk \u2014 will retry on later passes"));
  auto file = util::ReadFile(o.repairBacklogPath);
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find("\"lease_id\":\"" + dead + "\""), std::string::npos) << *file;

  src.reachable = true;
  // The second lease is now 20 min old and still active, which it must be for its provider to
  // count as a source.
  now_ = kT0 + (2h + 10min);
  auditor(o);  // a restart reads the file back
  ASSERT_EQ(auditor_->Backlog().Entries().size(), 1u);
  // The failed attempt was counted and the count was saved along with the entry.
  EXPECT_EQ(auditor_->Backlog().Entries()[0].attempts, 1);
  pass();
  EXPECT_TRUE(log_.HasPrefix("auditor: repaired " + c.hash + " \u2014 new p2p-tier lease L3 on " +
                             cand.id.ToString()))
      << ::testing::PrintToString(log_);
  EXPECT_TRUE(auditor_->Backlog().Entries().empty());
  // Another restart shows that the finished repair is gone from the file and not just from memory.
  auditor(o);
  EXPECT_TRUE(auditor_->Backlog().Entries().empty());
}

// A remembered repair is dropped once nobody pays for the chunk any more, or
// once the requester placed a replica of the same tier on its own.
TEST_F(AuditorTest, RememberedRepairIsDroppedWhenNoLongerNeeded) {
  struct Case {
    const char* name;
    std::function<void(AuditorTest&, const Chunk&, const std::string& other)> change;
    std::string wantLine;
  };
  // The placeholders {h} and {d} stand for the chunk hash and the failed lease, which are known
  // only when the case runs.
  const Case cases[] = {
      {"last lease closed",
       [](AuditorTest& t, const Chunk&, const std::string& other) {
         ASSERT_TRUE(t.ledger_->Close(other, t.now_).ok());
       },
       "auditor: repair {h}: given up \u2014 no pending or active lease holds the chunk any more "
       "(failed lease {d})"},
      {"requester placed a new replica",
       [](AuditorTest& t, const Chunk& c, const std::string&) { t.open(4, c, false); },
       "auditor: repair {h}: the requester already placed a new p2p-tier replica \u2014 repair of "
       "lease {d} dropped"},
  };
  uint8_t n = 1;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Chunk c = MakeChunk(n++);
    now_ = kT0;
    holder(1, c);
    auto& src = holder(2, c);
    std::string dead = open(1, c);
    now_ = kT0 + (1h + 50min);
    std::string other = open(2, c);
    peer(1).reachable = false;
    src.reachable = false;
    now_ = kT0 + 2h;
    // A new auditor for each case, so no passing check from the case before extends the grace of
    // the failed provider.
    auditor();
    pass();
    ASSERT_EQ(auditor_->Backlog().Entries().size(), 1u);
    now_ = kT0 + (2h + 5min);
    tc.change(*this, c, other);
    pass();
    std::string want = tc.wantLine;
    want.replace(want.find("{h}"), 3, c.hash);
    want.replace(want.find("{d}"), 3, dead);
    EXPECT_TRUE(log_.Has(want)) << ::testing::PrintToString(log_);
    EXPECT_TRUE(auditor_->Backlog().Entries().empty());
    // The next case uses the same two peers and needs them to answer at first.
    peer(1).reachable = true;
    src.reachable = true;
  }
}

TEST(RepairBacklogTest, FileRoundTripBoundAndDamage) {
  TempDir dir;
  auto path = dir.path() / "repairs.json";
  RepairBacklog b(path);
  ASSERT_TRUE(b.Load().ok());  // no file yet
  ASSERT_TRUE(b.Add("L7", kT0).ok());
  ASSERT_TRUE(b.Add("L9", kT0 + 1s).ok());
  // L7 now has one attempt and L9 none, which is why Next puts L9 first although L7 is older.
  ASSERT_TRUE(b.Attempted("L7").ok());
  RepairBacklog back(path);
  ASSERT_TRUE(back.Load().ok());
  ASSERT_EQ(back.Entries().size(), 2u);
  EXPECT_EQ(back.Entries()[0].since, kT0);
  EXPECT_EQ(back.Next(1)[0].lease_id, "L9");  // fewest attempts first

  // Valid JSON with a number where the entries belong, so the failure comes from the shape of the
  // data and not from its syntax.
  ASSERT_TRUE(util::WriteFileAtomic(path, std::string_view("{\"repairs\": 5}")).ok());
  auto st = back.Load();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("parse repair backlog: ")) << st.error().Message();
  // A failed load also drops the two entries held from the load before.
  EXPECT_TRUE(back.Entries().empty());

  RepairBacklog mem({});
  // Exactly kMaxEntries entries fit; the next one is refused with an error the caller can
  // recognise.
  for (size_t i = 0; i < RepairBacklog::kMaxEntries; ++i)
    ASSERT_TRUE(mem.Add("L" + std::to_string(i), kT0).ok());
  auto full = mem.Add("L-extra", kT0);
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(util::Is(full.error(), ErrRepairBacklogFull));
}

// A repair that cannot finish: the dead lease stays closed and refunded, a
// replacement lease that took money is cancelled with a full refund, and the
// chunk is not remembered (a holder was found; the repair ended for good).
struct UnfinishedRepair {
  const char* name;
  // Runs when both leases are open and while the first provider still answers.
  std::function<void(AuditorTest&)> spoil;
  std::string wantLine;     // prefix of the line that ends the repair ({h} hash, {p} candidate)
  size_t newLeases;         // replacement leases opened
  std::string_view status;  // of the replacement
};

class AuditorRepairTest : public AuditorTest,
                          public ::testing::WithParamInterface<UnfinishedRepair> {};

TEST_P(AuditorRepairTest, LeavesTheDeadLeaseClosed) {
  Chunk c = MakeChunk(1);
  holder(1, c);
  holder(2, c);
  auto& cand = net_.AddPeer(3);
  net_.AnnounceRole(cand.id);
  std::string dead = open(1, c);
  open(2, c);
  GetParam().spoil(*this);
  peer(1).reachable = false;
  // Added to the current time rather than to kT0, because the "unpaid" case has already moved the
  // clock to five hours.
  now_ += 2h;
  pass();
  EXPECT_EQ(lease(dead).status, kLeaseClosed);
  std::string want = GetParam().wantLine;
  want.replace(want.find("{h}"), 3, c.hash);
  // Every expected line contains {h}, but only those that name the candidate contain {p}.
  if (auto at = want.find("{p}"); at != std::string::npos) want.replace(at, 3, cand.id.ToString());
  EXPECT_TRUE(log_.HasPrefix(want)) << ::testing::PrintToString(log_);
  auto listed = ledger_->ListAllLeases();
  ASSERT_TRUE(listed.ok());
  auto& all = *listed;
  ASSERT_EQ(all.size(), 2u + GetParam().newLeases);
  // The replacement was opened last and is expected last in the listing. Without one, the last
  // lease is the source's and says nothing about the repair.
  if (GetParam().newLeases) {
    EXPECT_EQ(all.back().status, GetParam().status);
  }
  EXPECT_FALSE(log_.HasPrefix("auditor: repaired "));
  EXPECT_TRUE(auditor_->Backlog().Entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditorRepairTest,
    ::testing::Values(
        UnfinishedRepair{"refused", [](AuditorTest& t) { t.peer(3).refuseStore = "disk full"; },
                         "auditor: repair {h}: store on replacement {p} failed: peer refused "
                         "store: disk full \u2014 cancelling lease L3",
                         1, kLeaseCancelled},
        UnfinishedRepair{"lost", [](AuditorTest& t) { t.peer(3).keepStores = false; },
                         "auditor: repair {h}: post-write verify on {p} failed \u2014 "
                         "cancelling lease L3",
                         1, kLeaseCancelled},
        UnfinishedRepair{"unpaid",
                         [](AuditorTest& t) {
                           // The requester's money moves to the fee sink, and
                           // five hours of renewals leave a fee behind, so the
                           // failed lease's refund is short of a new deposit.
                           t.moveAll(kRequester, std::string(kSystemAccount));
                           t.now_ = kT0 + 5h;
                           // Both providers still answer in this pass. The test then adds its two
                           // hours to the five, and only that second pass finds the first provider
                           // gone.
                           t.pass();
                         },
                         "auditor: repair {h}: open replacement lease: insufficient balance", 0,
                         ""},
        UnfinishedRepair{"full", [](AuditorTest& t) { t.peer(3).stat.FreeBytes = 0; },
                         "auditor: repair {h}: no p2p-tier replacement candidate available: no "
                         "p2p candidate with capacity available",
                         0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lodestash::center
