// The auditor across processes: a real `lodestash center` with a short
// billing unit audits an official node and peer providers, each its own
// process (auditor_provider_node). One peer is killed with SIGKILL: its lease
// is closed as failed, its rank drops, and a replacement replica appears under
// a new confirmed lease on another peer.
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <fstream>

#include "auditor_nodes.h"
#include "center/center_config.h"
#include "centerapi/client.h"
#include "crypto/ed25519.h"
#include "http/listen.h"
#include "protocol/framing.h"
#include "util/json.h"
#include "util/testing/child_process.h"
#include "util/testing/temp_dir.h"

namespace lodestash {
namespace {

using namespace std::chrono_literals;
using center::testing::Chunk;
using center::testing::MakeChunk;
using util::testing::ChildProcess;
namespace fs = std::filesystem;

// Lines the center prints.
const std::string kListening = "lodestash center: http://127.0.0.1:";
const std::string kAuditorRunning = "auditor: running (peer ";
// Long enough for the grace (6 s here) and a few passes on a busy machine.
constexpr auto kAuditLimit = 90s;

struct Node {
  std::string id, pub;
  std::vector<std::string> addrs;
  std::string Dial() const { return addrs.at(0) + "/p2p/" + id; }
  p2p::AddrInfo Info() const {
    p2p::AddrInfo info{*p2p::PeerId::Parse(id), {}};
    for (const auto& a : addrs) info.addrs.push_back(*p2p::Multiaddr::Parse(a));
    return info;
  }
};

class AuditorProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (center_) {
      int status = center_->Stop(SIGTERM);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << status << ": " << ::testing::PrintToString(center_->Output());
    }
    for (auto& [seed, p] : providers_) p->Stop(SIGTERM);
    requester_.Stop();
  }

  Node startProvider(int seed, int64_t capacity, const std::string& bootstrap) {
    std::vector<std::string> args = {AUDITOR_PROVIDER_NODE,
                                     "-dir",
                                     (dir_ / ("p" + std::to_string(seed))).string(),
                                     "-seed",
                                     std::to_string(seed),
                                     "-capacity",
                                     std::to_string(capacity)};
    if (!bootstrap.empty()) args.insert(args.end(), {"-bootstrap", bootstrap});
    auto& p = providers_[seed] = std::make_unique<ChildProcess>(args);
    std::string line = p->WaitLine("{\"event\":\"listening\"");
    EXPECT_FALSE(line.empty()) << ::testing::PrintToString(p->Output());
    Node n;
    auto v = json::Parse(line);
    if (!v) return n;
    n.id = *json::GetString(*v, "peer_id");
    n.pub = *json::GetString(*v, "sign_pub");
    n.addrs = *json::GetStringList(*v, "addrs");
    return n;
  }

  // A center with a billing unit of 2 s, a grace of 6 s and a pass every
  // second, on its own data folder `name`; `extra` flags come last.
  void startCenter(const std::vector<center::OfficialNodeEntry>& roster,
                   std::vector<std::string> extra = {}, const std::string& name = "center",
                   std::vector<std::pair<std::string, std::string>> env = {}) {
    center::Config cfg = center::Default();
    cfg.official_nodes = roster;
    ASSERT_TRUE(cfg.Save(dir_ / name).ok());
    auto l = http::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    int wanted = l->port();
    *l = http::Listener();
    std::vector<std::string> args = {LODESTASH_BIN,
                                     "center",
                                     "-data",
                                     (dir_ / name).string(),
                                     "-http-port",
                                     std::to_string(wanted),
                                     "-p2p-port",
                                     "0",
                                     "-unit-seconds",
                                     "2",
                                     "-health-grace-time",
                                     "3",
                                     "-audit-interval",
                                     "1s"};
    args.insert(args.end(), extra.begin(), extra.end());
    center_ = std::make_unique<ChildProcess>(args, std::move(env));
    std::string ready = center_->WaitLine(kListening);
    ASSERT_FALSE(ready.empty()) << ::testing::PrintToString(center_->Output());
    int port = 0;
    std::from_chars(ready.data() + kListening.size(), ready.data() + ready.size(), port);
    base_ = fmt::format("http://127.0.0.1:{}/", port);
  }

  template <class Resp, class Req>
  util::Result<Resp> ask(const Node& to, const char* protocolId, const Req& req) {
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 15s);
    LS_TRY_STATUS(requester_.host->Connect(ctx, to.Info()));
    LS_TRY(p2p::StreamPtr s, requester_.host->NewStream(ctx, to.Info().id, protocolId));
    LS_TRY_STATUS(protocol::WriteRequest(ctx, *s, req));
    Resp resp;
    LS_TRY_STATUS(protocol::ReadResponse(ctx, *s, &resp));
    return resp;
  }

  util::testing::TempDir tmp_{"auditor-process-"};
  const fs::path dir_ = tmp_.path();
  std::map<int, std::unique_ptr<ChildProcess>> providers_;
  std::unique_ptr<ChildProcess> center_;
  std::string base_;
  center::testing::Peer requester_;
};

TEST_F(AuditorProcessTest, KilledPeerIsFailedAndItsReplicaRepairedOnAnotherPeer) {
  Chunk c = MakeChunk(1);
  const auto size = static_cast<int64_t>(c.data.size());
  // The official node and one peer have room for this chunk only, so the
  // only provider a repair can use is the fresh peer.
  Node official = startProvider(11, size, "");
  Node dying = startProvider(12, 1 << 20, official.Dial());
  Node full = startProvider(13, size, official.Dial());
  Node fresh = startProvider(14, 1 << 20, official.Dial());
  ASSERT_NO_FATAL_FAILURE(startCenter({{official.pub, official.id, official.addrs}}));
  ASSERT_FALSE(center_->WaitLine(kAuditorRunning).empty());

  // The requester's box: stores the chunk on three providers (each announces
  // it), opens and confirms a lease for each at the center.
  auto life = util::Context::Background();
  ASSERT_TRUE(requester_.Start(99, life));
  {
    auto [ctx, cancel] = util::WithTimeout(life, 15s);
    ASSERT_TRUE(requester_.host->Connect(ctx, official.Info()).ok());
  }
  for (const Node* n : {&official, &dying, &full}) {
    auto r = ask<protocol::StoreResponse>(*n, protocol::kProtocolStore,
                                          protocol::StoreRequest{c.hash, c.data});
    ASSERT_TRUE(r.ok() && r->OK) << (r ? r->Error : r.error().Message());
  }
  ASSERT_TRUE(util::testing::Eventually([&] {
    auto [ctx, cancel] = util::WithTimeout(life, 10s);
    auto found = p2p::FindHashProviders(ctx, *requester_.dht, c.hash, 20);
    return found.ok() && found->size() >= 3;
  }));

  centerapi::Client box(base_, *crypto::NewSigningKey());
  ASSERT_TRUE(box.Register(life).ok());
  std::vector<std::string> ids;
  for (const Node* n : {&official, &dying, &full}) {
    auto o = box.OpenLease(life, n->pub, n->id, c.hash, 1);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    ASSERT_TRUE(box.ConfirmLease(life, o->lease_id).ok());
    ids.push_back(o->lease_id);
  }
  ASSERT_EQ(ids, (std::vector<std::string>{"L1", "L2", "L3"}));

  providers_[12]->Stop(SIGKILL);
  std::string failed = center_->WaitLine(
      "auditor: lease L2 permanently failed (provider peer " + dying.id + ", hash " + c.hash + ")",
      kAuditLimit);
  ASSERT_FALSE(failed.empty()) << ::testing::PrintToString(center_->Output());
  std::string repaired = center_->WaitLine("auditor: repaired " + c.hash, kAuditLimit);
  ASSERT_EQ(repaired,
            "auditor: repaired " + c.hash + " \u2014 new p2p-tier lease L4 on " + fresh.id)
      << ::testing::PrintToString(center_->Output());

  auto status = box.LeaseStatus(life, {"L1", "L2", "L3", "L4"});
  ASSERT_TRUE(status.ok());
  std::vector<std::string> states;
  for (const auto& r : status->results) states.push_back(r.status);
  EXPECT_EQ(states, (std::vector<std::string>{"active", "closed", "active", "active"}));
  auto ranks = box.GetRanks(life, {dying.pub, full.pub});
  ASSERT_TRUE(ranks.ok());
  EXPECT_EQ(ranks->at(dying.pub), -1);
  EXPECT_EQ(ranks->contains(full.pub) ? ranks->at(full.pub) : 0, 0);
  auto copy = ask<protocol::RetrieveResponse>(fresh, protocol::kProtocolRetrieve,
                                              protocol::RetrieveRequest{c.hash});
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE(copy->Found);
  EXPECT_EQ(copy->Data, c.data);
}

// The start-up steps around the auditor's host, each with its line: an
// external address is advertised through the bootstrap route or refused, and
// a host that cannot be built leaves the HTTP API running without an auditor.
TEST_F(AuditorProcessTest, StartupAdvertisesTheExternalAddressOrFallsBack) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool claimAll;           // every port of the range locked by a live process
    std::string wantLine;    // prefix of the line the start-up prints
    std::string advertised;  // first bootstrap peer address, if any
  };
  const Case cases[] = {
      {"valid",
       {"-external-addr", "/ip4/203.0.113.5/tcp/4501"},
       false,
       "auditor: advertising self as a bootstrap peer at /ip4/203.0.113.5/tcp/4501",
       "/ip4/203.0.113.5/tcp/4501"},
      {"invalid",
       {"-external-addr", "not a multiaddr"},
       false,
       "warning: -external-addr \"not a multiaddr\" is not a valid multiaddr: ",
       ""},
      {"no-port",
       {"-p2p-port", "4501"},
       true,
       "warning: auditor libp2p host unavailable, running without live verification: no free p2p "
       "port found in range 4501-4510",
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::pair<std::string, std::string>> env;
    if (tc.claimAll) {
      fs::path locks = dir_ / ("locks-" + tc.name);
      fs::create_directories(locks);
      for (int port = 4501; port <= 4510; ++port) {
        std::ofstream(locks / fmt::format("lodestash-p2p-port-{}.lock", port)) << ::getpid();
      }
      env.emplace_back("TMPDIR", locks.string());
    }
    ASSERT_NO_FATAL_FAILURE(startCenter({}, tc.flags, tc.name, env));
    EXPECT_FALSE(center_->WaitLine(tc.wantLine).empty())
        << ::testing::PrintToString(center_->Output());
    std::string running = center_->WaitLine(kAuditorRunning, tc.claimAll ? 0s : kAuditLimit);
    EXPECT_EQ(running.empty(), tc.claimAll);
    centerapi::Client box(base_, *crypto::NewSigningKey());
    auto peers = box.BootstrapPeers(util::Context::Background());
    ASSERT_TRUE(peers.ok()) << peers.error().Message();
    if (tc.advertised.empty()) {
      EXPECT_TRUE(peers->peers.empty());
    } else {
      ASSERT_EQ(peers->peers.size(), 1u);
      std::string id =
          running.substr(kAuditorRunning.size(), running.find(',') - kAuditorRunning.size());
      EXPECT_EQ(peers->peers[0].peer_id, id);
      EXPECT_EQ(peers->peers[0].multiaddrs, std::vector<std::string>{tc.advertised});
    }
    int status = center_->Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    center_.reset();
  }
}

}  // namespace
}  // namespace lodestash
