// The whole network across processes, as scripts/devnet.sh starts it in a
// temporary folder: a center, an official node, two peer boxes and the user
// box "me" behind its web UI. A file dropped into me's sync folder ends up
// on the official node and on two peers under confirmed leases; `get` on a copy of me without its
// cache rebuilds it; SIGTERM in the middle of an upload stops everything in
// order; a second start reuses the network. A peer killed in the middle of
// an upload: the file still ends fully replicated and `get` rebuilds it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "e2e/e2e_util.h"
#include "http/client.h"
#include "http/listen.h"
#include "util/json.h"
#include "util/testing/eventually.h"
#include "util/testing/temp_dir.h"

namespace lodestash::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using util::testing::ChildProcess;
using util::testing::Eventually;

// Start-up runs scrypt for five boxes and bounces the center once; uploads
// go through a busy machine. These only bound how long a broken run hangs.
constexpr auto kStartLimit = 240s;
constexpr auto kReplicationLimit = 300s;
// A dead provider's leases fail after the center's health grace time (one
// billing unit of 60 s in the devnet) and are then repaired.
constexpr auto kRepairLimit = 600s;

int freePort() {
  auto l = http::Listen("127.0.0.1", 0);
  return l.ok() ? l->port() : 0;
}

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Places a file in the sync folder whole: written beside it, then renamed in.
void dropFile(const fs::path& syncDir, const std::string& rel, const std::string& data) {
  const fs::path staging = syncDir.parent_path() / ("staging-" + std::to_string(data.size()));
  WriteText(staging, data);
  fs::create_directories((syncDir / rel).parent_path());
  fs::rename(staging, syncDir / rel);
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Devnet : public ::testing::Test {
 protected:
  void SetUp() override {
    centerPort_ = freePort();
    uiPort_ = freePort();
    basePort_ = 20000 + static_cast<int>(std::random_device{}() % 20000);
    ASSERT_NO_FATAL_FAILURE(start());
  }
  void TearDown() override {
    if (net_) stop();
  }

  void start() {
    net_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/bin/bash", DEVNET_SCRIPT, "--dir", dir_.string(), "--bin", LODESTASH_BIN, "--center-port",
        std::to_string(centerPort_), "--base-port", std::to_string(basePort_), "--ui-port",
        std::to_string(uiPort_), "--peers", std::to_string(peers_)});
    std::string up = net_->WaitLine("devnet is up", kStartLimit);
    ASSERT_FALSE(up.empty()) << ::testing::PrintToString(net_->Output()) << logs();
    std::string center = net_->WaitLine("  center ");
    size_t at = center.find("http://");
    ASSERT_NE(at, std::string::npos) << center;
    url_ = center.substr(at, center.find(' ', at) - at);
    official_ = net_->WaitLine("  official ");
    std::string web = net_->WaitLine("  web UI ");
    at = web.find("http://");
    ASSERT_NE(at, std::string::npos) << web;
    ui_ = web.substr(at, web.find(' ', at) - at);
  }

  // Stops the network as Ctrl-C would; every box shuts down in order.
  void stop() {
    int status = net_->Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << ::testing::PrintToString(net_->Output());
    EXPECT_FALSE(net_->WaitLine("devnet: stopped").empty());
    lastOutput_ = net_->Output().All();
    net_.reset();
  }

  // For failure messages: the auditor's lines, the tails of the boxes' logs
  // and the center's leases.
  std::string logs() {
    std::string out = "\n--- center.log (auditor)\n";
    std::istringstream center(ReadText(dir_ / "logs" / "center.log"));
    for (std::string line; std::getline(center, line);) {
      if (line.starts_with("auditor: ")) out += line + "\n";
    }
    for (const char* name : {"official", "peer1", "peer2", "peer3", "me"}) {
      std::string text = ReadText(dir_ / "logs" / (std::string(name) + ".log"));
      if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
      out += std::string("\n--- ") + name + ".log\n" + text;
    }
    auto leases = getJSON("/api/v1/admin/leases", true);
    out += "\n--- leases (hash, provider, status)\n";
    if (leases.ok() && (*leases)["leases"].is_array()) {
      for (const auto& l : (*leases)["leases"]) {
        out += l.value("hash", "").substr(0, 8) + " " +
               l.value("provider_pubkey", "").substr(0, 8) + " " + l.value("status", "") + "\n";
      }
    }
    return out;
  }

  util::Result<json::Value> getJSON(const std::string& path, bool admin) {
    return getJSONFrom(url_ + path, admin);
  }
  util::Result<json::Value> getJSONFrom(const std::string& url, bool admin) {
    http::ClientRequest req{"GET", url, {}, ""};
    if (admin) {
      req.headers.emplace_back("Authorization", "Bearer " + ReadText(dir_ / "admin-token"));
    }
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 30s);
    auto resp = http::Do(ctx, req);
    if (!resp) return resp.error();
    if (resp->status != 200)
      return util::Errorf("{} answered {}: {}", url, resp->status, resp->body);
    return json::Parse(resp->body);
  }

  // A copy of the user's instance without its cache reads every chunk of
  // `rel` back from the other boxes with `get`.
  void expectRebuiltWithoutCache(const std::string& rel, const std::string& data) {
    const fs::path copy = instances_ / "me-copy";
    fs::remove_all(copy);
    fs::copy(instances_ / "me", copy, fs::copy_options::recursive);
    fs::remove_all(copy / "cache");
    const fs::path out = tmp_.path() / "rebuilt.bin";
    Ran got = RunToEnd({"get", "-instances-dir", instances_.string(), "-name", "me-copy", "-file",
                        rel, "-out", out.string()},
                       {{"LODESTASH_PASSPHRASE", ReadText(dir_ / "passphrase")}});
    ASSERT_EQ(got.exitCode, 0) << got.Text();
    EXPECT_EQ(got.lines.back(), "wrote " + out.string());
    EXPECT_TRUE(ReadText(out) == data) << "rebuilt file differs";
  }

  // Chunks that have an active lease on the official node and on two other
  // providers (leaving out the provider `except`), per the center's ledger.
  // Asks the center at most twice a second; in between the last answer holds.
  size_t fullyLeasedChunks(const std::string& except = "") {
    auto now = std::chrono::steady_clock::now();
    if (now - lastAsked_ < 500ms && except == lastExcept_) return lastFull_;
    lastAsked_ = now;
    lastExcept_ = except;
    lastFull_ = countFullyLeased(except);
    return lastFull_;
  }
  size_t countFullyLeased(const std::string& except) {
    auto nodes = getJSON("/api/v1/official-nodes", false);
    auto leases = getJSON("/api/v1/admin/leases", true);
    if (!nodes.ok() || !leases.ok() || !(*nodes)["nodes"].is_array() ||
        !(*leases)["leases"].is_array()) {
      return 0;
    }
    std::set<std::string> official;
    for (const auto& n : (*nodes)["nodes"]) official.insert(n.value("pubkey", ""));
    std::map<std::string, std::pair<int, std::set<std::string>>> byHash;
    for (const auto& l : (*leases)["leases"]) {
      if (l.value("status", "") != "active") continue;
      auto& [off, peers] = byHash[l.value("hash", "")];
      std::string provider = l.value("provider_pubkey", "");
      if (provider == except) continue;
      if (official.contains(provider)) {
        ++off;
      } else {
        peers.insert(provider);
      }
    }
    size_t full = 0;
    for (const auto& [hash, counts] : byHash) {
      if (counts.first >= 1 && counts.second.size() >= 2) ++full;
    }
    return full;
  }

  util::testing::TempDir tmp_{"devnet-test-"};
  const fs::path dir_ = tmp_.path() / "net";
  const fs::path instances_ = dir_ / "instances";
  int peers_ = 2;
  int centerPort_ = 0;
  int uiPort_ = 0;
  int basePort_ = 0;
  std::unique_ptr<ChildProcess> net_;
  std::string url_;
  std::string official_;                 // the summary line of the official node
  std::string ui_;                       // me's web UI, "http://127.0.0.1:<port>/"
  std::vector<std::string> lastOutput_;  // the script's output, once stopped
  std::chrono::steady_clock::time_point lastAsked_{};
  std::string lastExcept_;
  size_t lastFull_ = 0;
};

TEST_F(Devnet, ReplicatesUnderLeasesRebuildsWithGetAndStopsInOrder) {
  // me was unlocked through its web UI.
  auto state = getJSONFrom(ui_ + "api/state", false);
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_EQ((*state)["unlocked"], true);

  // 5 MiB and a bit: five whole chunks and a short last one.
  const std::string data = randomBytes((5 << 20) + 123, 1);
  dropFile(dir_ / "sync", "photos/a.bin", data);
  // The box logs the file once its manifest is saved; the center holds the
  // leases of every copy.
  const fs::path meLog = dir_ / "logs" / "me.log";
  ASSERT_TRUE(Eventually(
      [&] {
        return ReadText(meLog).find("client: synced photos/a.bin (6 chunks)") !=
                   std::string::npos &&
               fullyLeasedChunks() >= 6;
      },
      kReplicationLimit))
      << logs();

  ASSERT_NO_FATAL_FAILURE(expectRebuiltWithoutCache("photos/a.bin", data));

  // The boxes report their status every 30 seconds.
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadText(dir_ / "logs" / "official.log").find("[official] status: ") !=
               std::string::npos;
      },
      90s));

  // SIGTERM while a larger file is being placed: every box stops in order
  // and leaves complete state files only.
  const size_t storesBefore = countOf(ReadText(meLog), "DEBUG storeWithLease: ");
  dropFile(dir_ / "sync", "big.bin", randomBytes(64 << 20, 2));
  ASSERT_TRUE(Eventually(
      [&] { return countOf(ReadText(meLog), "DEBUG storeWithLease: ") >= storesBefore + 6; },
      kReplicationLimit))
      << logs();
  stop();
  for (const char* name : {"official", "peer1", "peer2"}) {
    EXPECT_THAT(ReadText(dir_ / "logs" / (std::string(name) + ".log")),
                HasSubstr("[" + std::string(name) + "] shutting down"));
  }
  // me (a gui box) ends with status 0: devnet names any box that does not.
  for (const std::string& line : lastOutput_) {
    EXPECT_FALSE(line.starts_with("devnet: me ")) << line;
  }
  for (const auto& e : fs::recursive_directory_iterator(instances_ / "me")) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  for (const char* state : {"replication.json", "billing.json"}) {
    auto parsed = json::Parse(ReadText(instances_ / "me" / state));
    EXPECT_TRUE(parsed.ok()) << state;
  }

  // A second start reuses the network: same boxes, the file still there.
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(net_->WaitLine("  official "), official_);
  EXPECT_GE(fullyLeasedChunks(), 6u);
}

class DevnetThreePeers : public Devnet {
 protected:
  DevnetThreePeers() { peers_ = 3; }
};

// A peer killed while chunks are being placed on it: the chunks it held are
// placed again elsewhere, and every chunk ends up with the official copy and
// two copies on the peers that are alive.
TEST_F(DevnetThreePeers, KilledPeerMidUploadStillEndsFullyReplicated) {
  std::string line = net_->WaitLine("  peer1 ");
  std::istringstream fields(line);
  std::string name, peer1;
  fields >> name >> peer1;
  ASSERT_EQ(peer1.rfind("12D3KooW", 0), 0u) << line;

  const fs::path meLog = dir_ / "logs" / "me.log";
  const std::string data = randomBytes(24 << 20, 3);
  dropFile(dir_ / "sync", "c.bin", data);
  ASSERT_TRUE(Eventually(
      // Chunks stored on peer1 appear as "... stored chunk <hash> on <peer1>".
      [&] { return countOf(ReadText(meLog), " on " + peer1) >= 2; }, kReplicationLimit))
      << logs();
  const int pid = std::stoi(ReadText(dir_ / "pids" / "peer1.pid"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  // The dead peer's account: the center learned its peer ID from its leases.
  std::string deadPub;
  auto accounts = getJSON("/api/v1/admin/accounts", true);
  ASSERT_TRUE(accounts.ok()) << accounts.error().Message();
  for (const auto& a : (*accounts)["accounts"]) {
    if (a.value("last_known_provider_peer_id", "") == peer1) deadPub = a.value("pubkey", "");
  }
  ASSERT_FALSE(deadPub.empty()) << accounts->dump();

  ASSERT_TRUE(Eventually(
      [&] {
        return ReadText(meLog).find("client: synced c.bin (24 chunks)") != std::string::npos &&
               fullyLeasedChunks(deadPub) >= 24;
      },
      kRepairLimit))
      << logs();
  ASSERT_NO_FATAL_FAILURE(expectRebuiltWithoutCache("c.bin", data));
}

}  // namespace
}  // namespace lodestash::e2e
