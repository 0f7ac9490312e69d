// ChurnNetwork: a whole storage network of real processes on loopback, in
// one folder, whose members a test kills with SIGKILL and starts again on
// the same instance folders:
//
//   "center"          `lodestash center` with a short billing unit
//   "official"        an official node (`run`), promoted on the center
//   "peer1".."peerN"  provider boxes (`run`)
//   "me"              the user box behind its web UI (`gui`), unlocked
//                     through the UI, syncing <dir>/sync
//
//   ChurnNetwork net(opts);
//   ASSERT_NO_FATAL_FAILURE(net.Start());
//   net.Kill("peer2");
//   ASSERT_NO_FATAL_FAILURE(net.Restart("peer2"));
//   auto leases = net.Admin("/api/v1/admin/leases");
//
// Every process's output is kept, across restarts, for failure messages
// (LogTails). Methods that start something report failures through gtest's
// fatal assertions: call them under ASSERT_NO_FATAL_FAILURE. Use from the
// test's thread only. Destroying the network kills what still runs.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/testing/child_process.h"

namespace lodestash::churn {

namespace fs = std::filesystem;

struct NetworkOptions {
  fs::path dir;      // everything lives here; must exist
  int peers = 4;     // provider boxes peer1..peerN
  int replicas = 2;  // the user box's peer replica target
  // The center's billing unit. The auditor passes every quarter of it (at
  // least every 5 s) and, as a real center does by default (one-hour
  // units), closes the leases of a provider that stayed unverified for one
  // unit.
  int unitSeconds = 30;
  // How often the user box asks the center about its leases.
  int economyIntervalSeconds = 5;
  int64_t bootstrapGrant = 1000000000;
};

// One program of the network, with what the test learnt about it.
struct Member {
  std::string name;
  std::vector<std::string> argv;
  std::unique_ptr<util::testing::ChildProcess> proc;  // null while down
  std::vector<std::string> pastOutput;  // the output of earlier runs
  int starts = 0;
  std::string peerId;   // base58 (boxes)
  std::string pubkey;   // the account key, lowercase hex (boxes)
  std::string addr;     // a loopback multiaddr (boxes run with `run`)
};

class ChurnNetwork {
 public:
  explicit ChurnNetwork(NetworkOptions opts);
  ~ChurnNetwork();
  ChurnNetwork(const ChurnNetwork&) = delete;
  ChurnNetwork& operator=(const ChurnNetwork&) = delete;

  // Creates the instances and starts the center, the official node (then
  // promoted), the peers and the user box, each waited for until it serves.
  // Leaves the passphrase and the admin token in <dir> (0600) for a
  // developer looking into a kept folder.
  void Start();

  // SIGKILL, and waits for the process to be gone. No-op when down.
  void Kill(const std::string& name);
  // Starts a member that is down on its old folder and waits until it
  // serves (the user box: unlocked again).
  void Restart(const std::string& name);
  // SIGTERM and waits for an orderly exit (exit status 0 expected).
  void Stop(const std::string& name);
  bool Alive(const std::string& name) const;

  const Member& Get(const std::string& name) const { return members_.at(name); }
  std::vector<std::string> PeerNames() const;
  const std::string& Passphrase() const { return passphrase_; }
  fs::path SyncDir() const { return opts_.dir / "sync"; }
  fs::path Instances() const { return opts_.dir / "instances"; }
  fs::path InstanceDir(const std::string& name) const { return Instances() / name; }
  // The output of `name`'s current run so far (empty while down).
  std::vector<std::string> CurrentOutput(const std::string& name) const;

  // GET on the center's admin API.
  util::Result<json::Value> Admin(const std::string& path) const;
  // A call on the user box's web UI API.
  util::Result<json::Value> Ui(const std::string& method, const std::string& path,
                               const std::string& body = "") const;

  // For failure messages: the auditor's lines of the center and the last
  // lines of every box, earlier runs included.
  std::string LogTails() const;
  // Writes every member's whole output to <dir>/logs/<name>.log.
  void WriteLogs() const;

 private:
  void startCenter();
  void makeInstance(const std::string& name, int port, std::vector<std::string> configArgs);
  void startBox(Member& m);
  void startMe(Member& m);
  void launch(Member& m, std::vector<std::pair<std::string, std::string>> env = {});
  void learnAccountKey(Member& m);
  void promoteOfficial();

  NetworkOptions opts_;
  std::string passphrase_;
  std::string adminToken_;
  std::string centerURL_;  // "http://127.0.0.1:<port>"
  std::string uiURL_;      // "http://127.0.0.1:<port>/"
  int uiPort_ = 0;
  int basePort_ = 0;
  std::map<std::string, Member> members_;
};

}  // namespace lodestash::churn
