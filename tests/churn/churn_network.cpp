/*
 * Runs each member as a child process and learns what it needs from the lines they print, their
 * config files and HTTP calls. Start brings up the center first, because makeInstance writes its
 * URL into each box's config, then creates the instances and starts the official node, the peers
 * and the user box in that order. Members live in members_ by name: launch sets `proc`, Kill and
 * Stop move the output into pastOutput and clear `proc`, and Restart needs it cleared. A box's p2p
 * port and keys stay in its instance folder, so it keeps its identity across restarts.
 */
#include "churn/churn_network.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "config/config.h"
#include "crypto/ed25519.h"
#include "crypto/keywrap.h"
#include "e2e/e2e_util.h"
#include "http/client.h"
#include "http/listen.h"
#include "util/format.h"
#include "util/hex.h"

namespace lodestash::churn {

namespace {

using namespace std::chrono_literals;
using util::testing::ChildProcess;

// Start-up runs scrypt and, for the user box, the unlock; a busy machine
// makes both slow. These only bound how long a broken start hangs.
constexpr auto kStartLimit = 120s;
constexpr auto kHttpLimit = 60s;

// Port 0 lets the system choose. The number is not reserved for the caller, so startCenter and
// startMe take the final address from the program's output. Returns 0 when listening fails.
int freePort() {
  auto l = http::Listen("127.0.0.1", 0);
  return l.ok() ? l->port() : 0;
}

std::string randomToken() {
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 32; ++i) s += "0123456789abcdef"[rd() % 16];
  return s;
}

util::Result<json::Value> callJSON(const std::string& method, const std::string& url,
                                   const std::string& body, const std::string& bearer) {
  http::ClientRequest req{method, url, {}, body};
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), kHttpLimit);
  auto resp = http::Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) {
    return util::Errorf("{} {} answered {}: {}", method, url, resp->status, resp->body);
  }
  return json::Parse(resp->body);
}

// The text after `marker` up to the next space or the end of the line.
std::string wordAfter(const std::string& line, const std::string& marker) {
  size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  // A comma or a closing bracket ends the word as well: "peer id abc, x" with the marker "peer id
  // " gives "abc".
  size_t end = line.find_first_of(" ,]", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

ChurnNetwork::ChurnNetwork(NetworkOptions opts)
    : opts_(std::move(opts)), passphrase_(randomToken()), adminToken_(randomToken()) {
  // Gives 20000 to 39999. The official node takes this port, the peers the ones after it and the
  // user box the next, so four peers use basePort_ to basePort_ + 5.
  basePort_ = 20000 + static_cast<int>(std::random_device{}() % 20000);
}

ChurnNetwork::~ChurnNetwork() {
  // The user box first, so that it does not spend its last moments on
  // providers that are going away.
  Kill("me");
  // Meets "me" again, which is a no-op now that its `proc` is null.
  for (auto& [name, m] : members_) Kill(name);
}

std::vector<std::string> ChurnNetwork::PeerNames() const {
  std::vector<std::string> out;
  for (int i = 1; i <= opts_.peers; ++i) out.push_back("peer" + std::to_string(i));
  return out;
}

void ChurnNetwork::Start() {
  fs::create_directories(SyncDir());
  fs::create_directories(Instances());
  // For a developer looking into a kept network folder, as devnet keeps them.
  e2e::WriteText(opts_.dir / "passphrase", passphrase_);
  e2e::WriteText(opts_.dir / "admin-token", adminToken_);
  fs::permissions(opts_.dir / "passphrase", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(opts_.dir / "admin-token", fs::perms::owner_read | fs::perms::owner_write);
  // A fatal gtest assertion returns only from the function it is in, so each nested call needs the
  // wrapper to stop Start as well.
  ASSERT_NO_FATAL_FAILURE(startCenter());

  ASSERT_NO_FATAL_FAILURE(makeInstance(
      "official", basePort_,
      {"-provide-folder", (InstanceDir("official") / "blocks").string(), "-capacity", "20GB"}));
  int port = basePort_;
  for (const std::string& peer : PeerNames()) {
    ASSERT_NO_FATAL_FAILURE(makeInstance(
        peer, ++port,
        {"-provide-folder", (InstanceDir(peer) / "blocks").string(), "-capacity", "10GB"}));
  }
  ASSERT_NO_FATAL_FAILURE(makeInstance("me", ++port,
                                       {"-sync-folder", SyncDir().string(), "-replicas",
                                        std::to_string(opts_.replicas)}));

  ASSERT_NO_FATAL_FAILURE(startBox(members_["official"]));
  // Needs the peer id and address that startBox has just read from the official node's output.
  ASSERT_NO_FATAL_FAILURE(promoteOfficial());
  for (const std::string& peer : PeerNames()) ASSERT_NO_FATAL_FAILURE(startBox(members_[peer]));
  // Chosen once and kept, so that a restarted user box asks for the same UI port.
  uiPort_ = freePort();
  uiURL_ = "http://127.0.0.1:" + std::to_string(uiPort_) + "/";
  ASSERT_NO_FATAL_FAILURE(startMe(members_["me"]));
}

void ChurnNetwork::startCenter() {
  Member& c = members_["center"];
  c.name = "center";
  const int httpPort = freePort();
  c.argv = {LODESTASH_BIN,
            "center",
            "-data",
            (opts_.dir / "center").string(),
            "-http-port",
            std::to_string(httpPort),
            "-p2p-port",
            "0",
            "-unit-seconds",
            std::to_string(opts_.unitSeconds),
            "-bootstrap-grant",
            std::to_string(opts_.bootstrapGrant),
            // Every box registers from loopback: each must get its grant.
            "-grants-per-address-per-day",
            "1000",
            "-admin-token",
            adminToken_};
  ASSERT_NO_FATAL_FAILURE(launch(c));
  const std::string line = c.proc->WaitLine("lodestash center: http://", kStartLimit);
  ASSERT_FALSE(line.empty()) << LogTails();
  const std::string hostPort = wordAfter(line, "http://");
  centerURL_ = "http://" + hostPort.substr(0, hostPort.find('/'));
}

void ChurnNetwork::makeInstance(const std::string& name, int port,
                                std::vector<std::string> configArgs) {
  const e2e::Env env{{"LODESTASH_PASSPHRASE", passphrase_}};
  const std::string instances = Instances().string();
  e2e::Ran init = e2e::RunToEnd(
      {"init", "-instances-dir", instances, "-name", name, "-port", std::to_string(port)}, env);
  ASSERT_EQ(init.exitCode, 0) << init.Text();
  std::vector<std::string> args = {"config", "-instances-dir", instances, "-name", name};
  args.insert(args.end(), configArgs.begin(), configArgs.end());
  e2e::Ran cfg = e2e::RunToEnd(args, env);
  ASSERT_EQ(cfg.exitCode, 0) << cfg.Text();
  // The center of this network; `config` has no flag for it.
  auto loaded = config::Load(InstanceDir(name));
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  loaded->CenterURL = centerURL_;
  // Saved after the `config` run, on top of what it wrote, and before the first start, so that the
  // box comes up with this center.
  ASSERT_TRUE(config::Save(*loaded, InstanceDir(name)).ok());

  Member& m = members_[name];
  m.name = name;
  ASSERT_NO_FATAL_FAILURE(learnAccountKey(m));
}

// The account a box pays and is paid through is its signing key.
void ChurnNetwork::learnAccountKey(Member& m) {
  auto cfg = config::Load(InstanceDir(m.name));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  auto keys =
      crypto::UnwrapKeys(passphrase_, cfg->LocalSalt, cfg->WrappedMasterKey, cfg->WrappedSigningKey);
  // The signing key is optional in the result, so a successful unwrap alone does not prove that it
  // is there to dereference below.
  ASSERT_TRUE(keys.ok() && keys->signingKey) << m.name << ": signing key does not open";
  m.pubkey = util::HexEncode(crypto::PublicKeyOf(*keys->signingKey));
}

void ChurnNetwork::launch(Member& m, std::vector<std::pair<std::string, std::string>> env) {
  ASSERT_FALSE(m.proc) << m.name << " is already running";
  ++m.starts;
  // Filed before the process exists: allOutput puts pastOutput ahead of the current run, so the
  // marker stands above the lines it announces.
  m.pastOutput.push_back(fmt::format("=== start {} by the test at {}", m.starts, util::LogStamp()));
  m.proc = std::make_unique<ChildProcess>(m.argv, std::move(env));
}

void ChurnNetwork::startBox(Member& m) {
  m.argv = {LODESTASH_BIN, "run", "-instances-dir", Instances().string(), "-name", m.name};
  ASSERT_NO_FATAL_FAILURE(launch(m, {{"LODESTASH_PASSPHRASE", passphrase_}}));
  const std::string line = m.proc->WaitLine("[" + m.name + "] peer id ", kStartLimit);
  ASSERT_FALSE(line.empty()) << m.name << " did not start" << LogTails();
  const std::string id = wordAfter(line, "peer id ");
  // Empty on the first start. Later the id must match, because a new one would mean that the box
  // did not reopen its old identity; the EXPECT reports it and lets the start finish.
  EXPECT_TRUE(m.peerId.empty() || m.peerId == id) << m.name << " came back as " << id;
  m.peerId = id;
  std::smatch loopback;
  const std::regex re("/ip4/127\\.0\\.0\\.1/tcp/[0-9]+");
  // The smatch points into `line`, which has to live until str() has copied the match.
  ASSERT_TRUE(std::regex_search(line, loopback, re)) << line;
  m.addr = loopback.str();
}

void ChurnNetwork::promoteOfficial() {
  const Member& o = members_.at("official");
  json::Value body = {{"pubkey", o.pubkey}, {"peer_id", o.peerId}, {"multiaddrs", {o.addr}}};
  auto promoted = callJSON("POST", centerURL_ + "/api/v1/admin/official-nodes", body.dump(),
                           adminToken_);
  ASSERT_TRUE(promoted.ok()) << promoted.error().Message();
}

// Unlike startBox, this passes no passphrase in the environment: the box comes up locked and is
// opened through the UI, so the web address has to be known first.
void ChurnNetwork::startMe(Member& m) {
  auto cfg = config::Load(InstanceDir(m.name));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // Lease upkeep every few seconds instead of every five minutes, so that
  // the box notices ended leases while the test watches.
  m.argv = {LODESTASH_BIN,
            "gui",
            "-data",
            InstanceDir(m.name).string(),
            "-http-port",
            std::to_string(uiPort_),
            "-p2p-port",
            std::to_string(cfg->ListenPort),
            "-no-browser",
            "-economy-interval",
            std::to_string(opts_.economyIntervalSeconds)};
  ASSERT_NO_FATAL_FAILURE(launch(m));
  const std::string line = m.proc->WaitLine("lodestash web UI: http://", kStartLimit);
  ASSERT_FALSE(line.empty()) << "the user box's web UI did not come up" << LogTails();
  // Another port when the old one is still taken.
  uiURL_ = "http://" + wordAfter(line, "http://");
  json::Value unlock = {{"passphrase", passphrase_}};
  auto unlocked = Ui("POST", "api/unlock", unlock.dump());
  ASSERT_TRUE(unlocked.ok()) << unlocked.error().Message() << LogTails();
  auto status = Ui("GET", "api/status");
  ASSERT_TRUE(status.ok()) << status.error().Message();
  const std::string id = status->value("peer_id", "");
  EXPECT_TRUE(m.peerId.empty() || m.peerId == id) << "me came back as " << id;
  m.peerId = id;
}

void ChurnNetwork::Kill(const std::string& name) {
  auto it = members_.find(name);
  if (it == members_.end() || !it->second.proc) return;
  Member& m = it->second;
  // The end marker awaited next shows that the output has been read to its end, so the copy below
  // misses no last lines.
  m.proc->Stop(SIGKILL);
  (void)m.proc->WaitLine(std::string(ChildProcess::kOutputEnded));
  for (std::string& line : m.proc->Output().All()) m.pastOutput.push_back(std::move(line));
  m.pastOutput.push_back("=== killed with SIGKILL by the test at " + util::LogStamp());
  // A null `proc` is what "down" means to Alive, launch and Restart.
  m.proc.reset();
}

void ChurnNetwork::Stop(const std::string& name) {
  Member& m = members_.at(name);
  ASSERT_TRUE(m.proc) << name << " is not running";
  const int status = m.proc->Stop(SIGTERM);
  // WEXITSTATUS has a meaning only when WIFEXITED holds; a process ended by a signal fails the
  // first half. With EXPECT the steps below still save the output and clear `proc`.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << name << " ended with status " << status << LogTails();
  (void)m.proc->WaitLine(std::string(ChildProcess::kOutputEnded));
  for (std::string& line : m.proc->Output().All()) m.pastOutput.push_back(std::move(line));
  m.pastOutput.push_back("=== stopped with SIGTERM by the test at " + util::LogStamp());
  m.proc.reset();
}

void ChurnNetwork::Restart(const std::string& name) {
  Member& m = members_.at(name);
  ASSERT_FALSE(m.proc) << name << " is still running";
  if (name == "me") {
    ASSERT_NO_FATAL_FAILURE(startMe(m));
  } else if (name == "center") {
    // The boxes' configs hold the center's URL, and startCenter picks a new port on each call.
    FAIL() << "the center is never restarted";
  } else {
    ASSERT_NO_FATAL_FAILURE(startBox(m));
  }
}

bool ChurnNetwork::Alive(const std::string& name) const {
  auto it = members_.find(name);
  // Tells whether the test has left the member running: a process that ended by itself still has
  // its `proc` until Kill or Stop.
  return it != members_.end() && it->second.proc != nullptr;
}

std::vector<std::string> ChurnNetwork::CurrentOutput(const std::string& name) const {
  const Member& m = members_.at(name);
  // Earlier runs are left out, so a wait after a restart cannot be met by a line from before it.
  return m.proc ? m.proc->Output().All() : std::vector<std::string>{};
}

util::Result<json::Value> ChurnNetwork::Admin(const std::string& path) const {
  return callJSON("GET", centerURL_ + path, "", adminToken_);
}

util::Result<json::Value> ChurnNetwork::Ui(const std::string& method, const std::string& path,
                                           const std::string& body) const {
  // uiURL_ ends with a slash, so `path` starts without one, unlike in Admin.
  return callJSON(method, uiURL_ + path, body, "");
}

namespace {

std::vector<std::string> allOutput(const Member& m) {
  std::vector<std::string> lines = m.pastOutput;
  if (m.proc) {
    for (std::string& line : m.proc->Output().All()) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::string ChurnNetwork::LogTails() const {
  std::ostringstream out;
  for (const auto& [name, m] : members_) {
    std::vector<std::string> lines = allOutput(m);
    // The center's own lines are mostly requests; its auditor tells what
    // happened to the leases. The user box's DEBUG lines drown the rest.
    std::vector<std::string> kept;
    const std::string prefix = "[" + name + "] ";
    for (std::string& l : lines) {
      std::string_view text = l;
      // Without this, "[peer1] DEBUG x" would not start with "DEBUG " and would be kept.
      if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
      if (name == "center" ? text.starts_with("auditor: ") : !text.starts_with("DEBUG ")) {
        kept.push_back(std::move(l));
      }
    }
    const size_t tail = name == "center" || name == "me" ? 60 : 25;
    out << "\n--- " << name << (m.proc ? "" : " (down)") << ", " << m.starts
        << " start(s), last lines\n";
    // Both sizes are unsigned, so the comparison keeps the subtraction from wrapping: 10 lines
    // with a tail of 25 start at 0, 100 lines with a tail of 60 at 40.
    for (size_t i = kept.size() > tail ? kept.size() - tail : 0; i < kept.size(); ++i) {
      out << kept[i] << "\n";
    }
  }
  return out.str();
}

void ChurnNetwork::WriteLogs() const {
  fs::create_directories(opts_.dir / "logs");
  for (const auto& [name, m] : members_) {
    std::ofstream f(opts_.dir / "logs" / (name + ".log"));
    // Unfiltered, unlike LogTails; for a member still running, this is the output so far.
    for (const std::string& l : allOutput(m)) f << l << "\n";
  }
}

}  // namespace lodestash::churn
