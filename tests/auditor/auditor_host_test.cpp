// The auditor in one process against real things: the center's own host and
// DHT on loopback, providers running the provider service on their own hosts,
// and a real ledger on disk. Time in the ledger comes from a clock the test
// sets; the network runs for real. After every scenario the tokens the
// ledger holds add up to what they were at the start.
#include <gtest/gtest.h>

#include <atomic>

#include "auditor_nodes.h"
#include "center/auditor.h"
#include "center/auditor_testing.h"
#include "center/ledger_test_util.h"
#include "center/net/host_network.h"
#include "protocol/framing.h"
#include "util/testing/log_lines.h"
#include "util/testing/temp_dir.h"

namespace lodestash::center {
namespace {

using namespace std::chrono_literals;

using testing::Chunk;
using testing::CountTokens;
using testing::MakeChunk;
using testing::ProviderNode;
using testing::RecordingAuditorNetwork;
using testing::ScriptedNode;
using util::testing::LogLines;
using util::testing::TempDir;

const Time kT0 = Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 7).time_since_epoch());
const std::string kRequester(64, 'a');

class AuditorHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(life_, stop_) = util::WithCancel(util::Context::Background());
    ASSERT_TRUE(center_.Start(1000, life_));
    LedgerSettings s = testing::ExampleSettings();
    s.bootstrapGrant = 100000;
    ledger_ = testing::MustOpen(dir_.path().string(), s);
    ASSERT_NE(ledger_, nullptr);
    ASSERT_TRUE(ledger_->RegisterAccount(kRequester).ok());
    net_ = std::make_unique<HostAuditorNetwork>(*center_.host, center_.dht.get());
    rec_ = std::make_unique<RecordingAuditorNetwork>(*net_);
    tokens_ = CountTokens(*ledger_).total;
  }
  void TearDown() override {
    auditor_.reset();
    for (auto& [seed, p] : providers_) p->Stop();
    for (auto& s : scripted_) s->Stop();
    stop_();
    center_.Stop();
    auto c = CountTokens(*ledger_);
    EXPECT_FALSE(c.negative) << c.detail;
    EXPECT_EQ(c.total, tokens_) << "tokens created or destroyed";
  }

  // A provider with room for `capacity` bytes, joined to the center's DHT,
  // announcing its role when `role`.
  ProviderNode& provider(uint32_t seed, bool role = false, int64_t capacity = 1 << 20) {
    auto p = std::make_unique<ProviderNode>();
    EXPECT_TRUE(p->Start(seed, dir_.path() / std::to_string(seed), capacity, life_));
    EXPECT_TRUE(p->Join(center_));
    if (role) {
      EXPECT_TRUE(p->ProvideRole());
    }
    return *(providers_[seed] = std::move(p));
  }
  ScriptedNode& scripted(uint32_t seed) {
    scripted_.push_back(std::make_unique<ScriptedNode>());
    ScriptedNode& s = *scripted_.back();
    EXPECT_TRUE(s.Start(seed, life_));
    EXPECT_TRUE(s.Join(center_));
    return s;
  }
  OfficialNodeEntry official(const ProviderNode& p) {
    OfficialNodeEntry e{p.Pub(), p.ID(), {}};
    for (const auto& a : p.host->Addrs()) e.multiaddrs.push_back(a.ToString());
    return e;
  }

  std::string open(const std::string& providerPub, const std::string& peerID, const Chunk& c,
                   bool confirm = true) {
    auto o = ledger_->OpenLease(kRequester, providerPub, peerID, c.hash, 1, now_);
    EXPECT_TRUE(o.ok()) << o.error().Message();
    if (o && confirm) {
      EXPECT_TRUE(ledger_->ConfirmLease(o->lease_id, now_).ok());
    }
    return o ? o->lease_id : "";
  }
  std::string open(const ProviderNode& p, const Chunk& c, bool confirm = true) {
    return open(p.Pub(), p.ID(), c, confirm);
  }
  Lease lease(const std::string& id) {
    auto l = ledger_->GetLease(id);
    EXPECT_TRUE(l.ok()) << id;
    return l ? *l : Lease{};
  }
  std::vector<Lease> leases() {
    auto l = ledger_->ListAllLeases();
    EXPECT_TRUE(l.ok());
    return l ? *l : std::vector<Lease>{};
  }
  int64_t spendable(const std::string& pub) {
    auto a = ledger_->GetAccount(pub);
    return a ? a->spendable : -1;
  }

  Auditor& auditor() {
    if (!auditor_) {
      AuditorOptions o;
      o.now = [this] { return now_; };
      auditor_ = NewAuditor(
          *rec_, *ledger_, [this] { return roster_; }, AuditorConfig{1min, 1h, 5, 10min},
          log_.Log(), std::move(o));
    }
    return *auditor_;
  }
  void pass(const util::Context& ctx = util::Context::Background()) { auditor().walk(ctx); }

  TempDir dir_;
  util::Context life_ = util::Context::Background();
  util::CancelFunc stop_;
  testing::Peer center_;
  std::unique_ptr<Ledger> ledger_;
  std::unique_ptr<HostAuditorNetwork> net_;
  std::unique_ptr<RecordingAuditorNetwork> rec_;
  std::map<uint32_t, std::unique_ptr<ProviderNode>> providers_;
  std::vector<std::unique_ptr<ScriptedNode>> scripted_;
  std::vector<OfficialNodeEntry> roster_;
  LogLines log_;
  Time now_ = kT0;
  int64_t tokens_ = 0;
  std::unique_ptr<Auditor> auditor_;
};

TEST_F(AuditorHostTest, PendingLeasesAreConfirmedWhenHeldAndCancelledAfterTheTimeout) {
  Chunk held = MakeChunk(1), missing = MakeChunk(2);
  auto& p1 = provider(1);
  auto& p2 = provider(2);
  ASSERT_TRUE(p1.Hold(held));
  std::string ok = open(p1, held, false), stale = open(p2, missing, false);
  int64_t before = spendable(kRequester);

  now_ = kT0 + 1min;
  pass();
  EXPECT_EQ(lease(ok).status, kLeaseActive);
  EXPECT_EQ(lease(ok).last_settled_at, kT0 + 1min);
  EXPECT_TRUE(log_.Has("auditor: confirmed pending lease " + ok +
                       " independently (requester's own confirmation never arrived)"));
  // The requester's own confirmation comes too late.
  auto late = ledger_->ConfirmLease(ok, now_);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "lease is not pending");

  EXPECT_EQ(lease(stale).status, kLeasePending);
  now_ = kT0 + 10min;
  pass();
  EXPECT_EQ(lease(stale).status, kLeasePending);  // not more than the timeout yet
  now_ += 1s;
  pass();
  EXPECT_EQ(lease(stale).status, kLeaseCancelled);
  EXPECT_TRUE(log_.Has("auditor: cancelled pending lease " + stale +
                       " \u2014 never confirmed within 10m0s, full refund issued"));
  EXPECT_EQ(spendable(kRequester), before + 148);  // deposit, reserve and first period
}

TEST_F(AuditorHostTest, FullChecksGoToTheFirstActiveLeasesInKeyByteOrder) {
  auto& p = provider(1);
  std::vector<Chunk> chunks;
  for (uint32_t i = 1; i <= 13; ++i) {
    chunks.push_back(MakeChunk(i));
    ASSERT_TRUE(p.Hold(chunks.back()));
    open(p, chunks.back(), false);
  }
  for (int i : {1, 2, 10, 11, 12, 13})
    ASSERT_TRUE(ledger_->ConfirmLease("L" + std::to_string(i), now_).ok());
  for (int i = 3; i <= 9; ++i)
    ASSERT_TRUE(ledger_->CancelLease("L" + std::to_string(i), now_).ok());
  now_ = kT0 + 2h;
  pass();
  std::vector<std::string> want;
  for (int i : {1, 10, 11, 12, 13}) want.push_back(p.ID() + " " + chunks[i - 1].hash);
  EXPECT_EQ(rec_->Calls("retrieve"), want);
  EXPECT_EQ(rec_->Calls("stat"), std::vector<std::string>{p.ID()});  // L2's reachability check
  for (int i : {1, 2, 10, 11, 12, 13}) {
    EXPECT_EQ(lease("L" + std::to_string(i)).last_settled_at, kT0 + 2h) << "L" << i << " renewed";
  }
}

// A provider that stops answering keeps its lease for the grace duration
// after its last settlement; the first failed check after that closes the
// lease, drops the provider's rank, and a replacement of the same tier found
// through the role key gets a new confirmed lease, the source being paid.
TEST_F(AuditorHostTest, DeadPeerIsFailedAfterGraceAndRepairedOnAnotherPeer) {
  Chunk c = MakeChunk(1);
  auto& dead = provider(1, true);
  auto& src = provider(2, true);
  auto& fresh = provider(3, true);
  ASSERT_TRUE(dead.Hold(c) && src.Hold(c));
  src.Fill();  // holds the chunk, has no room for anything else
  std::string l1 = open(dead, c), l2 = open(src, c);
  now_ = kT0 + 30min;
  pass();  // healthy: paid up to T0 + 30 min
  EXPECT_EQ(lease(l1).last_settled_at, kT0 + 30min);
  int64_t pool = *ledger_->GetRebalanceReserveBalance();
  int64_t srcBalance = spendable(src.Pub());

  dead.Stop();
  now_ = kT0 + 1h + 30min;  // exactly the grace since the last settlement
  pass();
  EXPECT_EQ(lease(l1).status, kLeaseActive);
  now_ += 1s;
  pass();
  EXPECT_EQ(lease(l1).status, kLeaseClosed);
  EXPECT_EQ(ledger_->GetAccount(dead.Pub())->rank, -1);
  EXPECT_TRUE(log_.HasPrefix("auditor: lease " + l1 + " permanently failed (provider peer " +
                             dead.ID() + ", hash " + c.hash + ") \u2014 closed, "))
      << ::testing::PrintToString(log_);

  std::vector<Lease> all = leases();
  ASSERT_EQ(all.size(), 3u) << ::testing::PrintToString(log_);
  const Lease& repl = all[2];
  EXPECT_EQ(repl.status, kLeaseActive);
  EXPECT_EQ(repl.provider_pubkey, fresh.Pub());
  EXPECT_EQ(repl.provider_peer_id, fresh.ID());
  EXPECT_EQ(repl.requester_pubkey, kRequester);
  EXPECT_EQ(repl.first_period_payment, 0);
  EXPECT_TRUE(fresh.store->Has(c.hash));
  EXPECT_TRUE(log_.Has("auditor: repaired " + c.hash + " \u2014 new p2p-tier lease " + repl.id +
                       " on " + fresh.ID()));
  EXPECT_TRUE(log_.Has("auditor: repair " + c.hash + ": paid 2 to " + src.Pub() +
                       " for serving the repair read"));
  EXPECT_EQ(spendable(src.Pub()), srcBalance + 2);
  EXPECT_EQ(*ledger_->GetRebalanceReserveBalance(),
            pool - 2 + 2);  // paid, refilled by the new lease
  EXPECT_EQ(lease(l2).status, kLeaseActive);
}

TEST_F(AuditorHostTest, OfficialReplicaIsRepairedOnTheNextOfficialNodeInConfigurationOrder) {
  Chunk c = MakeChunk(1);
  auto& o1 = provider(1, true);
  auto& o2 = provider(2, true);
  auto& o3 = provider(3, true);
  auto& o4 = provider(4, true);
  auto& peer = provider(5, true);  // a p2p holder with room: never an official replacement
  roster_ = {official(o1), official(o2), official(o3), official(o4)};
  ASSERT_TRUE(o1.Hold(c) && peer.Hold(c));
  o2.Fill();
  std::string dead = open(o1, c);
  open(peer, c);
  o1.Stop();
  now_ = kT0 + 2h;
  pass();
  EXPECT_EQ(lease(dead).status, kLeaseClosed);
  std::vector<Lease> all = leases();
  ASSERT_EQ(all.size(), 3u) << ::testing::PrintToString(log_);
  EXPECT_EQ(all[2].provider_pubkey, o3.Pub());
  EXPECT_EQ(all[2].status, kLeaseActive);
  EXPECT_TRUE(o3.store->Has(c.hash));
  EXPECT_FALSE(o4.store->Has(c.hash));
  EXPECT_TRUE(log_.Has("auditor: repaired " + c.hash + " \u2014 new official-tier lease " +
                       all[2].id + " on " + o3.ID()));
}

TEST_F(AuditorHostTest, ReplacementThatRefusesTheStoreHasItsLeaseCancelled) {
  Chunk c = MakeChunk(1);
  auto& dead = provider(1);
  auto& src = provider(2);
  ASSERT_TRUE(dead.Hold(c) && src.Hold(c));
  auto& refusing = scripted(3);
  refusing.Handle(protocol::kProtocolStat, [](const util::Context& ctx, p2p::StreamPtr s) {
    protocol::StatRequest req;
    if (!protocol::ReadRequest(ctx, *s, &req)) return;
    (void)protocol::WriteResponse(ctx, *s,
                                  protocol::StatResponse{true, 1 << 30, 0, 1 << 30, Bytes(32, 3)});
  });
  refusing.Handle(protocol::kProtocolStore, [](const util::Context& ctx, p2p::StreamPtr s) {
    protocol::StoreRequest req;
    if (!protocol::ReadRequest(ctx, *s, &req)) return;
    (void)protocol::WriteResponse(ctx, *s, protocol::StoreResponse{false, "disk full"});
  });
  ASSERT_TRUE(refusing.ProvideRole());
  std::string l1 = open(dead, c);
  open(src, c);
  int64_t before = spendable(kRequester);
  dead.Stop();
  now_ = kT0 + 2h;
  pass();
  EXPECT_EQ(lease(l1).status, kLeaseClosed);
  std::vector<Lease> all = leases();
  ASSERT_EQ(all.size(), 3u) << ::testing::PrintToString(log_);
  EXPECT_EQ(all[2].status, kLeaseCancelled);
  EXPECT_TRUE(log_.Has("auditor: repair " + c.hash + ": store on replacement " + refusing.ID() +
                       " failed: peer refused store: disk full \u2014 cancelling lease " +
                       all[2].id));
  // The failed lease's refund (deposit 144, first period 2) came back and the
  // cancelled replacement returned all it took; the source's renewal topped
  // its deposit up by 2.
  EXPECT_EQ(spendable(kRequester), before + 146 - 2);
}

TEST_F(AuditorHostTest, RequesterWhoCannotPayForTheRepairKeepsTheDeadLeaseClosed) {
  Chunk c = MakeChunk(1);
  auto& dead = provider(1, true);
  auto& src = provider(2, true);
  provider(3, true);
  ASSERT_TRUE(dead.Hold(c) && src.Hold(c));
  std::string l1 = open(dead, c);
  open(src, c);
  // All of the requester's money goes to the fee sink; five hours of billing
  // leave a fee behind, so the refund falls short of a new deposit.
  int64_t all = spendable(kRequester);
  ASSERT_TRUE(ledger_
                  ->Update([&](WriteTxn& tx) -> Status {
                    LS_TRY_STATUS(creditAccount(tx, kRequester, -all));
                    return creditAccount(tx, kSystemAccount, all);
                  })
                  .ok());
  now_ = kT0 + 5h;
  pass();
  dead.Stop();
  now_ = kT0 + 7h;
  pass();
  EXPECT_EQ(lease(l1).status, kLeaseClosed);
  EXPECT_TRUE(
      log_.Has("auditor: repair " + c.hash + ": open replacement lease: insufficient balance"))
      << ::testing::PrintToString(log_);
  EXPECT_EQ(leases().size(), 2u);
}

// A center that started with no official node reachable is alone: its DHT
// knows no peer, and a lookup that could ask no one is no failed check.
TEST_F(AuditorHostTest, CenterWhoseDHTKnowsNoPeerFailsNoLease) {
  Chunk c = MakeChunk(1);
  std::string id = open(std::string(64, 'b'), testing::FakeAuditorNetwork::PeerOf(7).ToString(), c);
  now_ = kT0 + 5h;  // past the grace
  pass();
  EXPECT_EQ(lease(id).status, kLeaseActive);
  EXPECT_TRUE(log_.HasPrefix("auditor: the DHT knows no peer \u2014 1 lease(s) not judged"))
      << ::testing::PrintToString(log_);
}

TEST_F(AuditorHostTest, ShutdownDuringAPassClosesNothing) {
  Chunk c1 = MakeChunk(1), c2 = MakeChunk(2);
  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  // A provider whose retrieval never answers: the service shuts down while
  // the auditor waits for it.
  auto& slow = scripted(1);
  std::atomic<bool> asked{false};
  slow.Handle(protocol::kProtocolRetrieve,
              [&, cancel = cancel](const util::Context& hctx, p2p::StreamPtr) {
                asked = true;
                cancel();
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lk(m);
                hctx.Wait(cv, lk, [] { return false; });
              });
  ASSERT_TRUE(slow.Announce(c1.hash));
  auto& p = provider(2);
  ASSERT_TRUE(p.Hold(c2));
  std::string active = open(std::string(64, 'd'), slow.ID(), c1);
  std::string pending = open(p, c2, false);
  now_ = kT0 + 5h;  // past the grace and the pending timeout
  pass(ctx);
  EXPECT_TRUE(asked);
  EXPECT_EQ(lease(active).status, kLeaseActive);
  EXPECT_EQ(lease(active).last_settled_at, kT0);
  EXPECT_EQ(lease(pending).status, kLeasePending);
  EXPECT_FALSE(log_.HasPrefix("auditor: lease "));
}

}  // namespace
}  // namespace lodestash::center
