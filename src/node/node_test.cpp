// The box assembly on loopback hosts, against a scripted bootstrap answer or
// a real center (ledger on disk, HTTP service in this process).
#include "node/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "center/testing/test_center.h"
#include "centerapi/errors.h"
#include "client/manifest_store.h"
#include "crypto/cryptostore.h"
#include "crypto/ed25519.h"
#include "http/listen.h"
#include "http/server.h"
#include "p2p/core/keys.h"
#include "node/testing/loopback_options.h"
#include "selfupdate/version.h"
#include "storage/block_store.h"
#include "util/atomic_file.h"
#include "util/hex.h"
#include "util/testing/eventually.h"
#include "util/testing/event_recorder.h"
#include "util/testing/log_lines.h"
#include "util/testing/temp_dir.h"

namespace lodestash::node {
namespace {

namespace fs = std::filesystem;
using util::testing::Eventually;
using util::testing::LogLines;
using util::testing::TempDir;

// A center stand-in that answers every request with one scripted status and
// body, and records the paths asked for.
class ScriptedCenter {
 public:
  ScriptedCenter(int status, std::string body) {
    auto l = http::Listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().Message());
    // Read the port now: the listener itself is moved into the serving thread further down.
    port_ = l->port();
    // The handler captures this and copies of status and body, so the answer stays the same for
    // the whole life of the server, whatever path or method is asked for.
    server_ = std::make_unique<http::Server>(
        [this, status, body](const util::Context&, http::ResponseWriter& w, http::Request& r) {
          // Recorded before the answer is written, so a client that has its answer can rely on the
          // path being in the list.
          paths.Push(r.path);
          w.SetHeader("Content-Type", "application/json");
          w.WriteHeader(status);
          (void)w.Write(body);
        });
    // The lambda owns the listener and is mutable so that it can move it on into Serve, which
    // occupies this thread until the server is shut down.
    thread_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)server_->Serve(std::move(l)); });
  }
  // Shutdown has to come before the join, because the thread sits in Serve until then. Without the
  // join, destroying a joinable std::thread would terminate the whole test process.
  ~ScriptedCenter() {
    (void)server_->Shutdown(std::chrono::seconds(5));
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Filled by the server while it handles requests and read by the test. It is declared before
  // server_ and so destroyed after it, which keeps the handler's use of it valid.
  util::testing::EventRecorder<std::string> paths;

 private:
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// An address where nobody listens.
std::string deadURL() {
  // Binding port 0 gives a port that was free a moment ago, where a fixed number might be in use
  // on the machine running the tests. The listener goes out of scope with the function, so a later
  // connect is refused.
  auto l = http::Listen("127.0.0.1", 0);
  if (!l) throw std::runtime_error(l.error().Message());
  return "http://127.0.0.1:" + std::to_string(l->port());  // closed on return
}

Options loopbackOptions() { return node::testing::LoopbackOptions(); }

const std::string kBlock(64, 'a');  // a valid block name

// One box in its own data directory.
struct Box {
  // Declared first because dir is built from it, and because members are destroyed in reverse
  // order: the directory object outlives the node and the log.
  TempDir tmp;
  fs::path dir = tmp.path() / "box";
  // The node keeps this same record, not a copy. Tests set its fields before Start, which reads
  // them once while it puts the box together.
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  LogLines log;
  // Null until Start succeeds. A test may also reset it early to see what the end of a box leaves
  // behind.
  std::unique_ptr<Node> node;

  Box() {
    cfg->Name = "box";
    cfg->Replicas = 2;
  }
  ~Box() { node.reset(); }  // before the log it writes to

  // The defaults give a box with no account key and no rendezvous discovery. A failed ASSERT here
  // returns from this helper alone, not from the test, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE; otherwise they would go on to use a null node.
  void Start(std::optional<Bytes> signKey = std::nullopt, fs::path rendezvous = {}) {
    auto n = Node::Start(dir, cfg, Bytes(32, 7), std::move(signKey), std::move(rendezvous),
                         util::Duration(0), log.Log(), loopbackOptions());
    ASSERT_TRUE(n.ok()) << n.error().Message();
    node = std::move(*n);
  }
};

// Drops the value and keeps the outcome, so calls with different result types fit into one table
// of functions returning util::Status.
template <class T>
util::Status statusOf(const util::Result<T>& r) {
  return r ? util::Ok() : util::Status(r.error());
}

// The seed is fixed, so two calls give the same key. The economy test depends on that: it starts
// the box with one call and computes the expected public key from another.
Bytes testSigningKey() { return crypto::SigningKeyFromSeed(Bytes(32, 9)); }

// ---- bootstrap roster ----

TEST(FetchOfficialRoster, KeepsEntriesWithAValidPeerIDAndAtLeastOneValidAddress) {
  // The body has three entries. The first has a valid ID with one good and one bad address and is
  // kept with the good address; the second has a valid ID but no usable address; the third has a
  // usable address but an invalid ID. One peer with one address remains.
  const std::string good = p2p::PeerId::FromEd25519(Bytes(32, 1)).ToString();
  const std::string other = p2p::PeerId::FromEd25519(Bytes(32, 2)).ToString();
  const std::string body = R"({"peers":[)"
                           R"({"peer_id":")" +
                           good +
                           R"(","multiaddrs":["/ip4/10.0.0.1/tcp/4001","not an address"]},)"
                           R"({"peer_id":")" +
                           other +
                           R"(","multiaddrs":["/nonsense"]},)"
                           R"({"peer_id":"not a peer","multiaddrs":["/ip4/10.0.0.2/tcp/4001"]}]})";
  ScriptedCenter center(200, body);
  LogLines log;
  auto roster = fetchOfficialRosterForBootstrap(center.URL(), log.Log());
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0].id.ToString(), good);
  ASSERT_EQ(roster[0].addrs.size(), 1u);
  EXPECT_EQ(roster[0].addrs[0].ToString(), "/ip4/10.0.0.1/tcp/4001");
  EXPECT_EQ(center.paths.All(), std::vector<std::string>{"/api/v1/bootstrap-peers"});
  // Unusable entries are skipped silently. A log line is left to answers that cannot be decoded or
  // fetched at all.
  EXPECT_TRUE(log.All().empty()) << ::testing::PrintToString(log.All());
}

TEST(FetchOfficialRoster, BadAnswersGiveAnEmptyRoster) {
  // The first case is an HTTP error with a well-formed body, which gives no roster and no log
  // line. The other two arrive with status 200 but fail in decoding: one is not JSON, the other is
  // JSON with a string where the list of peers belongs.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string logPrefix;  // empty: nothing is logged
  } cases[] = {
      {"error envelope", 500, R"({"error":"boom","code":"internal"})", ""},
      {"not JSON", 200, "<html>gateway</html>", "node: decode bootstrap peers: "},
      {"peers of the wrong type", 200, R"({"peers":"none"})", "node: decode bootstrap peers: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCenter center(c.status, c.body);
    LogLines log;
    EXPECT_TRUE(fetchOfficialRosterForBootstrap(center.URL(), log.Log()).empty());
    if (c.logPrefix.empty()) {
      EXPECT_TRUE(log.All().empty()) << ::testing::PrintToString(log.All());
    } else {
      EXPECT_EQ(log.CountPrefix(c.logPrefix), 1u) << ::testing::PrintToString(log.All());
    }
  }
}

TEST(FetchOfficialRoster, UnreachableCenterIsLogged) {
  LogLines log;
  EXPECT_TRUE(fetchOfficialRosterForBootstrap(deadURL(), log.Log()).empty());
  // A failed connection is logged with "fetch", a body that cannot be read with "decode". The two
  // prefixes tell a center that is down from one that answers nonsense.
  EXPECT_EQ(log.CountPrefix("node: fetch bootstrap peers: "), 1u)
      << ::testing::PrintToString(log.All());
}

// ---- Start ----

TEST(NodeStart, WithoutCenterAddressThereIsNoEconomy) {
  Box b;
  // A signing key is given on purpose: Start needs both the key and a center address to make a
  // center client, so the missing address alone decides here.
  ASSERT_NO_FATAL_FAILURE(b.Start(testSigningKey()));
  EXPECT_FALSE(b.node->hasCenterClient());
  // The roster fetch runs with an empty address as well and must treat that as nothing to do, not
  // as a failure worth a log line.
  EXPECT_EQ(b.log.CountPrefix("node: "), 0u) << ::testing::PrintToString(b.log.All());
  auto eco = b.node->EconomyStatus(util::Context::Background());
  ASSERT_FALSE(eco.ok());
  EXPECT_TRUE(util::Is(eco.error(), ErrCenterNotConfigured));
  EXPECT_EQ(eco.error().Message(), "no economy center configured for this instance");
  // The agent version is a setting of the process, not of one host. Node::assemble sets it before
  // it creates the host.
  EXPECT_EQ(p2p::DefaultAgentVersion(), "lodestash/" + std::string(selfupdate::kVersion));
  EXPECT_TRUE(fs::exists(b.dir / "identity.key"));
}

TEST(NodeStart, CenterWithoutSigningKeyFetchesTheRosterButMakesNoCenterClient) {
  // A null list of peers counts as an empty roster, not as a decoding failure.
  ScriptedCenter center(200, R"({"peers":null})");
  Box b;
  b.cfg->CenterURL = center.URL();
  ASSERT_NO_FATAL_FAILURE(b.Start());
  // No polling is needed: the roster is fetched inside Start, before the host is created. The
  // single entry also shows that nothing was registered, since that would have asked for a second
  // path.
  EXPECT_EQ(center.paths.All(), std::vector<std::string>{"/api/v1/bootstrap-peers"});
  EXPECT_FALSE(b.node->hasCenterClient());
  auto tickets = b.node->MyTickets(util::Context::Background());
  ASSERT_FALSE(tickets.ok());
  EXPECT_TRUE(util::Is(tickets.error(), ErrCenterNotConfigured));
}

// A center that is down, or answers nonsense, costs the box its roster only.
TEST(NodeStart, UnreachableCenterAndBadRosterStillStartTheBox) {
  ScriptedCenter nonsense(200, "this is not json");
  struct Case {
    const char* name;
    std::string url;
    std::string logPrefix;
  } cases[] = {
      {"not JSON", nonsense.URL(), "node: decode bootstrap peers: "},
      {"down", deadURL(), "node: fetch bootstrap peers: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box b;
    b.cfg->CenterURL = c.url;
    ASSERT_NO_FATAL_FAILURE(b.Start(testSigningKey()));
    EXPECT_EQ(b.log.CountPrefix(c.logPrefix), 1u) << ::testing::PrintToString(b.log.All());
    // The center client is made from the address and the key alone, without waiting for an answer,
    // so it exists even when the center is down.
    EXPECT_TRUE(b.node->hasCenterClient());
    EXPECT_NE(b.node->clientForTest(), nullptr);
    EXPECT_TRUE(b.node->Status().Peers.empty());
  }
}

// The economy against a real center: the account registered at start, the
// balance, and the two kinds of center failures.
TEST(NodeStart, EconomyThroughARealCenter) {
  TempDir tmp;
  // Kept in a variable because the balance expected below is the grant from these same settings.
  auto settings = center::testing::GenerousSettings();
  center::testing::TestCenter center(tmp.path() / "center", settings);
  ASSERT_TRUE(center.Ok()) << center.Failure();
  Box b;
  b.cfg->CenterURL = center.URL();
  ASSERT_NO_FATAL_FAILURE(b.Start(testSigningKey()));

  // A Result has to hold something, so it starts as an error. Each poll overwrites it, and the
  // last one is printed if the wait runs out.
  util::Result<EconomyStatus> eco = util::Error::New("not asked yet");
  // Start returns before the account is registered, because that runs in a background task. Until
  // it is done the center may refuse the question, so the test asks again until it gets an answer.
  ASSERT_TRUE(Eventually([&] {
    eco = b.node->EconomyStatus(util::Context::Background());
    return eco.ok();
  })) << eco.error().Message();
  EXPECT_EQ(eco->Pubkey, util::HexEncode(crypto::PublicKeyOf(testSigningKey())));
  EXPECT_EQ(eco->Spendable, settings.bootstrapGrant);
  // Compared as a whole string, which also fixes the field names, their order and the absence of
  // spaces.
  EXPECT_EQ(EncodeEconomyStatus(*eco), R"({"pubkey":")" + eco->Pubkey + R"(","spendable":)" +
                                           std::to_string(settings.bootstrapGrant) +
                                           R"(,"pending_deposits_total":0})");

  // A refusal reaches the caller as the center's own error.
  auto bad = b.node->RequestTokens(util::Context::Background(), "buy", 0);
  // An amount of 0 is the invalid part of the request. The center is up and the account is
  // registered, so the refusal concerns the amount and nothing else.
  ASSERT_FALSE(bad.ok());
  // The error keeps its type on the way through the node, so a caller can branch on Code. The
  // message is equal too: the node puts no prefix before it.
  const auto* re = bad.error().As<centerapi::RequestError>();
  ASSERT_NE(re, nullptr) << bad.error().Message();
  EXPECT_EQ(re->Code, centerapi::kCodeInvalidAmount);
  EXPECT_EQ(bad.error().Message(), re->Message);

  // With the service gone there is no answer to pass on. The node then reports a failure of its
  // own kind, recognisable by its prefix, instead of a RequestError.
  center.Stop();
  auto down = b.node->EconomyStatus(util::Context::Background());
  ASSERT_FALSE(down.ok());
  EXPECT_THAT(down.error().Message(), ::testing::StartsWith("center unreachable: "));
}

// Provide folder and provide flag: the folder wins; without the flag the
// status shows no provider role even though the folder's provider runs.
TEST(NodeStart, ProvideFolderAndFlagCombinations) {
  // 5 << 20 is 5242880 bytes, the configured capacity, and 100 is the size of the block file put
  // into the folder. In "folder only" the capacity reads 0 although it is configured, because the
  // flag is off, while the used bytes are still counted.
  struct Case {
    const char* name;
    bool folder;
    bool flag;
    bool wantStoreInFolder;
    bool wantStoreInProvided;
    bool wantEnabled;
    int64_t wantCapacity;
    int64_t wantUsed;
  } cases[] = {
      {"folder and flag", true, true, true, false, true, 5 << 20, 100},
      {"folder only", true, false, true, false, false, 0, 100},
      {"flag only", false, true, false, true, true, 5 << 20, 0},
      {"neither", false, false, false, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box b;
    const fs::path folder = b.tmp.path() / "blocks";
    fs::create_directories(folder);
    // Written in all four cases, so the 0 used bytes of "flag only" show that a folder nobody
    // configured is not counted. The temporary stream closes at the end of the statement, which
    // puts the bytes on disk before the box opens the folder.
    std::ofstream(folder / kBlock) << std::string(100, 'x');
    if (c.folder) b.cfg->ProvideFolder = folder.string();
    b.cfg->ProvideEnabled = c.flag;
    b.cfg->ProvideCapacityBytes = 5 << 20;
    ASSERT_NO_FATAL_FAILURE(b.Start());

    auto store = b.node->providerForTest()->Store();
    // Null is expected in the "neither" case alone. The provider object itself exists in all four,
    // so it can be asked for its store without a check.
    EXPECT_EQ(store != nullptr, c.wantStoreInFolder || c.wantStoreInProvided);
    if (c.wantStoreInFolder) {
      EXPECT_EQ(store->Dir(), folder);
      EXPECT_TRUE(b.log.Has("providing storage at " + folder.string()));
    }
    if (c.wantStoreInProvided) {
      EXPECT_EQ(store->Dir(), b.dir / "provided");
    }
    Status s = b.node->Status();
    EXPECT_EQ(s.ProviderEnabled, c.wantEnabled);
    EXPECT_EQ(s.ProviderCapacityBytes, c.wantCapacity);
    EXPECT_EQ(s.ProviderUsedBytes, c.wantUsed);
  }
}

TEST(NodeStart, ProvideFolderThatCannotBeCreatedLeavesTheProviderOff) {
  Box b;
  // A directory cannot be created below a regular file, whatever rights the test runs with. Taking
  // away permissions instead would not stop a run as root.
  std::ofstream(b.tmp.path() / "plainfile") << "x";
  b.cfg->ProvideFolder = (b.tmp.path() / "plainfile" / "blocks").string();
  ASSERT_NO_FATAL_FAILURE(b.Start());
  // The first part of the prefix is written by Node::Start, the rest is the error it got back.
  // Start logs it and still returns a running box.
  EXPECT_EQ(b.log.CountPrefix("enable provider failed: open provide folder: "), 1u)
      << ::testing::PrintToString(b.log.All());
  EXPECT_EQ(b.node->providerForTest()->Store(), nullptr);
  // The client is started before the provider is enabled and does not depend on it.
  EXPECT_NE(b.node->clientForTest(), nullptr);
}

// Without a local cache there is no client: every client operation says so.
TEST(NodeStart, WithoutALocalCacheClientOperationsAnswerNotReady) {
  Box b;
  // The box directory is made ahead of Start so that a regular file can take the place of the
  // cache folder. The block store then cannot be opened there, while the rest of the box starts.
  fs::create_directories(b.dir);
  std::ofstream(b.dir / "cache") << "not a folder";
  ASSERT_NO_FATAL_FAILURE(b.Start());
  EXPECT_EQ(b.log.CountPrefix("start client failed: open local cache: "), 1u)
      << ::testing::PrintToString(b.log.All());
  EXPECT_EQ(b.node->clientForTest(), nullptr);

  const util::Context& ctx = util::Context::Background();
  client::MemorySource src(ByteView{});
  client::BytesSink sink;
  // The table holds two different errors. Operations that change or synchronise files answer
  // ErrClientNotReady, while reading a file or its size answers ErrClientRoleNotConfigured.
  // Callers can tell them apart, so an entry must not move from one group to the other unnoticed.
  struct Case {
    const char* name;
    std::function<util::Status()> call;
    const util::Error& want;
  } cases[] = {
      {"UploadFile", [&] { return statusOf(b.node->UploadFile(ctx, "a", src, 0)); },
       ErrClientNotReady},
      {"DeleteFile", [&] { return b.node->DeleteFile(ctx, "a"); }, ErrClientNotReady},
      {"DeleteFolder", [&] { return statusOf(b.node->DeleteFolder(ctx, "a")); }, ErrClientNotReady},
      {"SyncFileToLocal", [&] { return b.node->SyncFileToLocal(ctx, "a"); }, ErrClientNotReady},
      {"RecoverFromNetwork", [&] { return statusOf(b.node->RecoverFromNetwork(ctx)); },
       ErrClientNotReady},
      {"PublishRootIndexNow", [&] { return b.node->PublishRootIndexNow(ctx); }, ErrClientNotReady},
      {"Fetch", [&] { return b.node->Fetch(ctx, "a", sink); }, ErrClientRoleNotConfigured},
      {"OpenFile", [&] { return statusOf(b.node->OpenFile(ctx, "a")); },
       ErrClientRoleNotConfigured},
      {"FileSize", [&] { return statusOf(b.node->FileSize("a")); }, ErrClientRoleNotConfigured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Status st = c.call();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(util::Is(st.error(), c.want)) << st.error().Message();
  }
  // Clearing is the exception among these calls: with no cache there is nothing to evict, so it
  // succeeds with a count of 0.
  auto cleared = b.node->ClearLocalCache();
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->evicted, 0);
  EXPECT_THAT(EncodeStatus(b.node->Status()), ::testing::HasSubstr(R"("files":null)"));
}

// ---- settings ----

TEST(NodeSettings, DisablingTheProviderKeepsTheCapacityAndRefusesNewBlocks) {
  Box b;
  ASSERT_NO_FATAL_FAILURE(b.Start());
  // A negative capacity is refused even with the flag on. Zero is allowed, as the message says.
  EXPECT_EQ(b.node->SetProviderCapacity(true, -1).error().Message(), "capacity must be >= 0");

  ASSERT_TRUE(b.node->SetProviderCapacity(false, 5000).ok());
  // Read back from disk, to show that the setting would survive a restart. The check on Config()
  // below covers the copy in memory.
  auto saved = config::Load(b.dir);
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->ProvideEnabled);
  EXPECT_EQ(saved->ProvideCapacityBytes, 5000);
  EXPECT_EQ(b.node->Config().ProvideCapacityBytes, 5000);

  // The box started without a store, since neither folder nor flag was set. The call that switched
  // providing off has nevertheless opened one in the default place.
  auto store = b.node->providerForTest()->Store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Dir(), b.dir / "provided");
  // The 4 bytes would fit easily into the saved 5000. They are refused because the limit in force
  // is separate from the saved number while providing is off.
  EXPECT_TRUE(util::Is(store->Put(kBlock, AsBytes("data")).error(), storage::ErrCapacityExceeded));
  EXPECT_EQ(b.node->Status().ProviderCapacityBytes, 0);

  ASSERT_TRUE(b.node->SetProviderCapacity(true, 5000).ok());
  // This is the store pointer obtained before the call, so the new limit reached the open store
  // and no second one was put in its place. The 4 bytes of "data" are what the status then shows
  // as used.
  EXPECT_TRUE(store->Put(kBlock, AsBytes("data")).ok());
  Status s = b.node->Status();
  EXPECT_TRUE(s.ProviderEnabled);
  EXPECT_EQ(s.ProviderCapacityBytes, 5000);
  EXPECT_EQ(s.ProviderUsedBytes, 4);
}

TEST(NodeSettings, ConcurrentFirstProviderCallsEndWithOneStore) {
  Box b;
  ASSERT_NO_FATAL_FAILURE(b.Start());
  constexpr int kCallers = 8;
  // Sized in advance, so each thread writes its own element and the vector needs no lock.
  std::vector<std::shared_ptr<storage::BlockStore>> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto s = b.node->ensureProviderStore();
      if (s) got[i] = *s;
    });
  }
  // The results may be read only after the joins, which also make the writes of the threads
  // visible here.
  for (auto& t : callers) t.join();
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  // Needed besides the comparison above: if all eight calls failed, eight null pointers would be
  // equal as well.
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(b.node->providerForTest()->Store(), got[0]);
}

TEST(NodeSettings, CacheRetentionZeroMeansTheDefault) {
  Box b;
  // More days than an int holds: the start-up value must not wrap to 1 day.
  b.cfg->CacheRetentionDays = (int64_t{1} << 32) + 1;
  ASSERT_NO_FATAL_FAILURE(b.Start());
  auto cl = b.node->clientForTest();
  ASSERT_NE(cl, nullptr);
  // The configured value is 4294967297 days. Cut to 32 bits it would be 1, giving 24 hours; it
  // must be capped at the maximum instead.
  EXPECT_EQ(cl->CacheRetention(), std::chrono::hours(24 * client::kMaxCacheRetentionDays));
  ASSERT_TRUE(b.node->SetCacheRetentionDays(3).ok());
  // cl was taken before the change, so the setting acts on the running client and needs no
  // restart.
  EXPECT_EQ(cl->CacheRetention(), std::chrono::hours(24 * 3));

  EXPECT_EQ(b.node->SetCacheRetentionDays(-1).error().Message(), "retention days must be >= 0");
  ASSERT_TRUE(b.node->SetCacheRetentionDays(0).ok());
  // The client works with 7 days, but the stored setting stays 0. That is why the key is missing
  // from config.yaml and the status shows 0, not 7.
  EXPECT_EQ(cl->CacheRetention(), std::chrono::hours(24 * 7));
  auto text = util::ReadFile(b.dir / "config.yaml");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("cache_retention_days"), std::string::npos) << *text;
  EXPECT_EQ(b.node->Status().CacheRetentionDays, 0);
}

// ---- status ----

TEST(NodeStatus, NoPeersIsNull) {
  Box b;
  ASSERT_NO_FATAL_FAILURE(b.Start());
  Status s = b.node->Status();
  EXPECT_EQ(s.PeerID, b.node->Host().ID().ToString());
  EXPECT_EQ(s.SpaceFolder, (b.dir / "cache").string());
  EXPECT_EQ(s.Replicas, 2);
  std::string json = EncodeStatus(s);
  // An empty list is encoded as null, not as []. Readers of this JSON have to accept null here and
  // for files.
  EXPECT_THAT(json, ::testing::HasSubstr(R"("peers":null)"));
  EXPECT_THAT(json, ::testing::HasSubstr(R"("provider_peer_count":0)"));
  EXPECT_THAT(json, ::testing::HasSubstr(R"("files":null)"));
  EXPECT_THAT(json, ::testing::EndsWith(R"("current_upload":null,"reachability":"unknown"})"));
  // The open quote after the bracket requires at least one listen address. Together with the check
  // of the ending it fixes which fields come first and last.
  EXPECT_THAT(json, ::testing::StartsWith(R"({"peer_id":")" + s.PeerID + R"(","listen_addrs":[")"));
}

// Two hosts with one identity give the box two connections to one peer.
TEST(NodeStatus, APeerOnTwoConnectionsIsListedOnceWithBothAddresses) {
  Box b;
  ASSERT_NO_FATAL_FAILURE(b.Start());
  std::vector<std::unique_ptr<p2p::Host>> twins;
  for (int i = 0; i < 2; ++i) {
    p2p::HostOptions o;
    // The peer ID follows from the key, so the same seed makes both hosts the same peer as far as
    // the box can see.
    o.identityKey = p2p::Ed25519PrivateFromSeed(Bytes(32, 42));
    o.listenIp = "127.0.0.1";
    auto h = p2p::Host::Create(std::move(o));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), std::chrono::seconds(20));
    // The twins dial the box, each over its own connection. The time limit keeps a hanging dial
    // from blocking the test run.
    ASSERT_TRUE((*h)->Connect(ctx, {b.node->Host().ID(), b.node->Host().Addrs()}).ok());
    // Kept outside the loop so that the first host is still there when the second connects, and
    // both while the status is read.
    twins.push_back(std::move(*h));
  }
  Status s;
  // Connect returning on the dialing side does not mean that the box has already listed the
  // connection, so the status is polled. Asking for one peer with two addresses rules out the
  // state after the first dial.
  ASSERT_TRUE(Eventually([&] {
    s = b.node->Status();
    return s.Peers.size() == 1 && s.Peers[0].Addrs.size() == 2;
  })) << EncodeStatus(s);
  EXPECT_EQ(s.Peers[0].ID, twins[0]->ID().ToString());
  EXPECT_NE(s.Peers[0].Addrs[0], s.Peers[0].Addrs[1]);
  // There is one entry per connection and equal kinds are not merged, so the list has the same
  // length as the addresses.
  EXPECT_EQ(s.Peers[0].ConnKinds, (std::vector<std::string>{"direct", "direct"}));
  EXPECT_THAT(EncodeStatus(s), ::testing::HasSubstr(R"("conn_kinds":["direct","direct"])"));
  EXPECT_FALSE(s.Peers[0].IsCoordinator);
  for (auto& h : twins) h->Close();
}

// ---- lifecycle ----

// Two boxes sharing a rendezvous directory find each other; Stop ends the
// discovery, which removes the box's record.
TEST(NodeLifecycle, RendezvousConnectsBoxesAndStopRemovesTheRecord) {
  // Declared before the boxes and so destroyed after them, because their discovery tasks use this
  // directory until they end.
  TempDir shared;
  const fs::path rv = shared.path() / ".rendezvous";
  Box a, b;
  ASSERT_NO_FATAL_FAILURE(a.Start(std::nullopt, rv));
  ASSERT_NO_FATAL_FAILURE(b.Start(std::nullopt, rv));
  const std::string aID = a.node->Host().ID().ToString();
  const std::string bID = b.node->Host().ID().ToString();
  ASSERT_TRUE(Eventually([&] {
    return a.node->Host().ConnectednessTo(b.node->Host().ID()) == p2p::Connectedness::Connected;
  }));
  // A record is a file named after the peer ID, so boxes sharing the directory do not overwrite
  // each other.
  EXPECT_TRUE(fs::exists(rv / (aID + ".json")));

  a.node->Stop();
  a.node.reset();  // waits for the discovery task
  EXPECT_FALSE(fs::exists(rv / (aID + ".json")));
  // Box a removes its own record and leaves that of b, which is still running.
  EXPECT_TRUE(fs::exists(rv / (bID + ".json")));
}

// ---- fetch-only ----

// The box `get` uses reads a file through the local cache and manifests and
// finds the other boxes through the rendezvous folder, but starts nothing
// else: no roster fetch, no sync of the sync folder, no DHT, no center
// client, no provider.
TEST(NodeFetchOnly, ReadsFilesAndStartsNothingElse) {
  TempDir shared;
  const fs::path rv = shared.path() / ".rendezvous";
  Box full;
  ASSERT_NO_FATAL_FAILURE(full.Start(std::nullopt, rv));

  Box b;
  ScriptedCenter center(200, R"({"peers":null})");
  b.cfg->CenterURL = center.URL();
  const fs::path sync = b.tmp.path() / "sync";
  fs::create_directories(sync);
  std::ofstream(sync / "local.txt") << "a running client would upload this";
  b.cfg->SyncFolder = sync.string();

  // One key has to serve for the block, the manifest store and the box itself; with another key
  // the box could not read what is prepared here.
  const Bytes key(32, 7);
  const Bytes plain = ToBytes("read back from the cache");
  auto blob = crypto::Encrypt(key, plain);
  ASSERT_TRUE(blob.ok());
  // The name of a block is the hash of the encrypted bytes, not of the plain text, so it can only
  // be computed after encryption.
  const std::string hash = crypto::ContentHash(*blob);
  {
    // The inner scope lets go of this store before the box opens the same folder as its local
    // cache.
    auto cache = storage::BlockStore::Open(b.dir / "cache", -1);
    ASSERT_TRUE(cache.ok());
    ASSERT_TRUE((*cache)->Put(hash, *blob).ok());
  }
  client::manifestStore manifests(b.dir / "manifests", key, {});
  // The size recorded is that of the plain text, while the list names the encrypted block put into
  // the cache above. Manifest and block together are all that Fetch needs, so no other box has to
  // hold the file.
  ASSERT_TRUE(manifests.Save({"docs/a.txt", static_cast<int64_t>(plain.size()), 1, {hash}}).ok());

  // An ended context skips the wait for the first discovery passes.
  auto [ended, cancel] = util::WithCancel(util::Context::Background());
  // Ending this context cuts the wait short but not the discovery, which runs under the node's own
  // context. That is why the two boxes can still connect further down.
  cancel();
  auto n = Node::StartForFetch(ended, b.dir, *b.cfg, key, rv, b.log.Log(), loopbackOptions());
  ASSERT_TRUE(n.ok()) << n.error().Message();
  b.node = std::move(*n);

  const fs::path out = b.tmp.path() / "out.txt";
  // A fresh context, because the one used for starting has already ended.
  ASSERT_TRUE(b.node->Fetch(util::Context::Background(), "docs/a.txt", out).ok());
  auto got = util::ReadFile(out);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, AsString(plain));

  // The center address is configured, so an empty list shows that the fetch-only start leaves the
  // center alone even when it knows one.
  EXPECT_TRUE(center.paths.All().empty());
  EXPECT_FALSE(b.node->hasDHT());
  EXPECT_FALSE(b.node->hasCenterClient());
  // Here the provider object itself is missing, unlike in a full box without a store, where it
  // exists and its Store() is null.
  EXPECT_EQ(b.node->providerForTest(), nullptr);
  auto prov = b.node->SetProviderCapacity(true, 1 << 20);
  ASSERT_FALSE(prov.ok());
  EXPECT_TRUE(util::Is(prov.error(), ErrFetchOnly)) << prov.error().Message();
  EXPECT_EQ(b.log.CountPrefix("syncing folder"), 0u) << ::testing::PrintToString(b.log.All());
  // An upload of local.txt would have left a manifest under that name. This checks the effect,
  // where the log count above checks the announcement.
  EXPECT_FALSE(manifests.Load("local.txt").ok());

  // Copied into a string now, because the host is gone once the node is reset.
  const std::string id = b.node->Host().ID().ToString();
  // The connection is looked at from the full box, which shows that the fetch-only box makes
  // itself findable and does not merely look for others.
  ASSERT_TRUE(Eventually([&] {
    return full.node->Host().ConnectednessTo(b.node->Host().ID()) == p2p::Connectedness::Connected;
  }));
  b.node.reset();  // waits for the discovery task
  EXPECT_FALSE(fs::exists(rv / (id + ".json")));
}

}  // namespace
}  // namespace lodestash::node
