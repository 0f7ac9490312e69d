// Rendezvous passes against a scripted host: which files are dialled, which
// are skipped silently, and what the loop leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "p2p/discovery/rendezvous.h"
#include "util/atomic_file.h"
#include "util/testing/context_thread.h"
#include "util/testing/eventually.h"
#include "util/testing/log_lines.h"

namespace lodestash::p2p {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::testing::ContextThread;
using util::testing::Eventually;
using util::testing::LogLines;

// Tests tell peers apart by seed; seed 1 is the local host throughout.
PeerId Id(uint8_t seed) { return PeerId::FromEd25519(Bytes(32, seed)); }

// A host that records Connect calls and answers them from a script.
class ScriptedHost : public Host {
 public:
  PeerId id = Id(1);
  std::vector<Multiaddr> addrs;
  // reachable scripts the result of Connect, and connected that of ConnectednessTo. A successful
  // Connect does not move a peer into connected, so a later pass would dial it again.
  std::set<PeerId> reachable, connected;
  mutable std::mutex mu;
  std::vector<PeerId> dialled;  // guarded by mu

  PeerId ID() const override { return id; }
  std::vector<Multiaddr> Addrs() const override { return addrs; }
  int Port() const override { return 0; }
  AddrManager& addrManager() override { return am; }
  using Host::Connect;
  // Notes the peer before answering, so refused dials are recorded as well. The refusal text comes
  // back in the log lines the tests compare. The lock is needed because the loop test runs
  // discovery on another thread.
  util::Status Connect(const util::Context&, const AddrInfo& info, const ConnectOptions&) override {
    std::lock_guard lock(mu);
    dialled.push_back(info.id);
    if (reachable.count(info.id)) return util::Ok();
    return util::Error::New("dial refused");
  }
  using Host::NewStream;
  util::Result<StreamPtr> NewStream(const util::Context&, const PeerId&,
                                    const std::vector<std::string>&,
                                    const StreamOptions&) override {
    return util::Error::New("unused");
  }
  util::Status AddTransport(std::shared_ptr<Transport>, std::vector<Multiaddr>) override {
    return util::Error::New("unused");
  }
  void AddService(std::shared_ptr<HostService>) override {}
  void SetRelayService(bool) override {}
  bool RelayServiceEnabled() const override { return false; }
  void RegisterRelayService(std::function<void(bool)>) override {}
  using Host::SetStreamHandler;
  void SetStreamHandler(const std::string&, StreamHandler, StreamHandlerOptions) override {}
  void ServeAgainWhenReadable(StreamPtr, util::Duration) override {}
  void RemoveStreamHandler(const std::string&) override {}
  std::vector<std::string> Protocols() const override { return {}; }
  Connectedness ConnectednessTo(const PeerId& p) const override {
    return connected.count(p) ? Connectedness::Connected : Connectedness::NotConnected;
  }
  std::vector<PeerConnInfo> Peers() const override { return {}; }
  void ClosePeer(const PeerId&) override {}
  util::Result<util::Duration> Ping(const util::Context&, const PeerId&) override {
    return util::Error::New("unused");
  }
  Peerstore& peerstore() override { return ps; }
  uint64_t SubscribePeerEvents(PeerEventHandler) override { return 0; }
  void UnsubscribePeerEvents(uint64_t) override {}
  const std::vector<AddrInfo>& StaticRelays() const override { return relays; }
  void Close() override {}
  std::vector<PeerId> Dialled() {
    std::lock_guard lock(mu);
    return dialled;
  }

 private:
  Peerstore ps;
  AddrManager am;
  std::vector<AddrInfo> relays;
};

class RendezvousTest : public ::testing::Test {
 protected:
  // The process ID and test name keep concurrent runs and sibling tests out of each other's files.
  fs::path dir =
      fs::temp_directory_path() / ("rdv-test-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the content has reached the file
  // when this returns.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir / name) << content;
  }
  // addrs is pasted in as raw JSON, which lets a test pass null or a malformed list.
  std::string Record(const PeerId& id, const std::string& addrs = R"(["/ip4/127.0.0.1/tcp/1"])") {
    return R"({"id":")" + id.ToString() + R"(","addrs":)" + addrs + "}";
  }
};

// Separate seeds let an unwanted dial point to the filter that let it through. Skips must also be
// silent, so the log is expected to hold one line for each of the two dials and nothing else.
TEST_F(RendezvousTest, PassDialsOnlyUsableRecordsAndLogsOutcomes) {
  ScriptedHost host;
  host.reachable = {Id(2)};
  host.connected = {Id(4)};
  Write(Id(1).ToString() + ".json", Record(Id(1)));          // our own record
  Write(Id(2).ToString() + ".json", Record(Id(2)));          // live peer
  Write(Id(3).ToString() + ".json", Record(Id(3)));          // stale peer
  Write(Id(4).ToString() + ".json", Record(Id(4)));          // already connected
  Write(Id(5).ToString() + ".json", Record(Id(5), "null"));  // no addresses
  Write(Id(6).ToString() + ".json", Record(Id(6), R"(["not an addr", 7])"));
  Write(Id(7).ToString() + ".json", Record(Id(7), R"(["garbage"])"));  // nothing parses
  Write("notjson.json", "{{{");
  Write("badid.json", R"({"id":"not-a-peer-id","addrs":["/ip4/127.0.0.1/tcp/1"]})");
  // Valid JSON, but DecodePeerRecord requires an object at the top.
  Write("array.json", "[1,2]");
  Write(Id(8).ToString() + ".txt", Record(Id(8)));
  Write(Id(9).ToString() + ".json.tmp", Record(Id(9)));
  // The name is just the 5-character suffix, so no stem is left.
  Write(".json", Record(Id(10)));
  // The 1 MiB of spaces is legal JSON whitespace, so the record behind it is still well formed;
  // the 64 KiB size limit is what keeps it out.
  Write("huge.json", std::string(1 << 20, ' ') + Record(Id(11)));
  fs::create_directories(dir / (Id(12).ToString() + ".json"));

  LogLines lines;
  rendezvous_internal::discoverOnce(util::Context::Background(), host, dir, lines.Log());
  auto dialled = host.Dialled();
  std::set<PeerId> got(dialled.begin(), dialled.end());
  EXPECT_EQ(got, (std::set<PeerId>{Id(2), Id(3)})) << "a record of the wrong type was dialled";
  // The set hides repeats, so the count separately rules out a second dial to the same peer.
  EXPECT_EQ(dialled.size(), 2u);
  std::set<std::string> want = {
      "rendezvous: connected to " + Id(2).ToString(),
      "rendezvous: connect to " + Id(3).ToString() + " failed: dial refused"};
  auto l = lines.All();
  EXPECT_EQ(std::set<std::string>(l.begin(), l.end()), want);
  EXPECT_EQ(l.size(), 2u);
}

TEST_F(RendezvousTest, LoopWritesOwnRecordRetriesStalePeersAndCleansUp) {
  ScriptedHost host;
  host.addrs = {*Multiaddr::Parse("/ip4/0.0.0.0/tcp/4001"),
                *Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001")};
  fs::path rdir = dir / "nested" / ".rendezvous";  // created by the loop, parents too

  LogLines lines;
  // Starts as an error so that the later success check proves the loop really returned.
  util::Status result = util::Error::New("not run");
  fs::path own = rdir / (Id(1).ToString() + ".json");
  {
    // The block bounds the thread's life: result and the removal of the record are examined only
    // after loop has been destroyed.
    ContextThread loop([&](const util::Context& c) {
      result = RendezvousDiscovery(c, host, rdir, 30ms, lines.Log());
    });
    ASSERT_TRUE(Eventually([&] { return fs::exists(own); }));
    // The mask keeps just the nine rwx bits, so a set-group-ID bit inherited from the parent does
    // not matter. Expected are 0700 for the directory and 0600 for the file.
    EXPECT_EQ(fs::status(rdir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(*util::ReadFile(own),
              R"({"id":")" + Id(1).ToString() + R"(","addrs":["/ip4/127.0.0.1/tcp/4001"]})");
    // A stale record appears; every later pass tries it again and logs.
    util::WriteFileAtomic(rdir / (Id(3).ToString() + ".json"), Record(Id(3))).ok();
    // One stale record gives one line per pass, so three lines mean at least three passes and thus
    // repeated dials.
    ASSERT_TRUE(lines.WaitFor([](const LogLines::Lines& l) { return l.size() >= 3; }))
        << ::testing::PrintToString(lines);
  }
  EXPECT_TRUE(result);
  auto l = lines.All();
  for (const auto& line : l) {
    EXPECT_EQ(line, "rendezvous: connect to " + Id(3).ToString() + " failed: dial refused");
  }
  EXPECT_FALSE(fs::exists(own));
  // Other hosts' records are left alone, even one whose peer never answered.
  EXPECT_TRUE(fs::exists(rdir / (Id(3).ToString() + ".json")));
}

TEST_F(RendezvousTest, WildcardOnlyHostWritesNullAddrsAndBadDirIsAnError) {
  ScriptedHost host;
  host.addrs = {*Multiaddr::Parse("/ip4/0.0.0.0/tcp/4001")};
  ASSERT_TRUE(rendezvous_internal::writeSelfRecord(host, dir));
  EXPECT_EQ(*util::ReadFile(dir / (Id(1).ToString() + ".json")),
            R"({"id":")" + Id(1).ToString() + R"(","addrs":null})");

  Write("file", "x");
  // The parent is a regular file, so no directory can be made beneath it. The call returns before
  // its loop, which is why a background context and an empty log are enough here.
  auto st = RendezvousDiscovery(util::Context::Background(), host, dir / "file" / "sub", 1s, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("create rendezvous dir: ")) << st.error().Message();
}

}  // namespace
}  // namespace lodestash::p2p
