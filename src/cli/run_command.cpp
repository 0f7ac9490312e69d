// `run`: unlocks an instance and runs its box until SIGINT or SIGTERM,
// logging a status line every 30 seconds.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cli/box_support.h"
#include "cli/commands.h"
#include "cli/signals.h"
#include "config/config.h"
#include "node/node.h"
#include "platform/dir_lock.h"
#include "util/format.h"

namespace lodestash::cli {

namespace {

using namespace std::chrono_literals;

constexpr util::Duration kStatusInterval = 30s;

// Every 30 seconds until ctx ends: the number of connected peers and, while
// the provider role is on, the provider's usage.
void statusLoop(const util::Context& ctx, node::Node& n, const util::Log& log) {
  while (ctx.SleepFor(kStatusInterval)) {
    node::Status s = n.Status();
    std::string line = fmt::format("status: {} peers connected", s.Peers.size());
    if (s.ProviderCapacityBytes > 0) {
      line +=
          fmt::format(", provider usage {}/{} bytes", s.ProviderUsedBytes, s.ProviderCapacityBytes);
    }
    log.Line(line);
  }
}

}  // namespace

util::Status cmdRun(std::vector<std::string> args) {
  util::FlagSet fs("run");
  std::string* name = fs.String("name", "", "instance name");
  std::string* instancesDir = instancesDirFlag(fs);
  LS_TRY_STATUS(parseFlags(fs, args));
  if (name->empty()) return util::Error::New("-name is required");

  const std::filesystem::path dir = instanceDir(*instancesDir, *name);
  LS_TRY(config::Config cfg, config::Load(dir));
  // One process per box: a second one would write the first one's state
  // files, port claims and records under it.
  auto lock = platform::LockDir(dir);
  if (!lock) {
    if (util::Is(lock.error(), platform::ErrDirLocked)) {
      return util::Errorf("instance {} is already running (its data directory {} is in use)",
                          util::Quote(*name), dir.string());
    }
    return lock.error();
  }
  LS_TRY(unlockedInstance inst, unlockInstance(*name, std::move(cfg), true));

  util::Log log = boxLog(*name);
  auto shared = std::make_shared<config::Config>(std::move(inst.cfg));
  LS_TRY(std::unique_ptr<node::Node> n,
         node::Node::Start(dir, shared, std::move(inst.masterKey), std::move(inst.signingKey),
                           instanceDir(*instancesDir, kRendezvousDirName), util::Duration(0), log));

  std::vector<std::string> addrs;
  for (const p2p::Multiaddr& a : n->Host().Addrs()) addrs.push_back(a.ToString());
  log("peer id {}, listening on [{}]", n->Host().ID().ToString(), fmt::join(addrs, " "));

  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  auto signals = std::make_unique<SignalCancel>(cancel);
  std::thread status([ctx = ctx, &n, &log] { statusLoop(ctx, *n, log); });

  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    ctx.Wait(cv, lk, [] { return false; });
  }
  log("shutting down");
  signals.reset();  // a second signal now ends the process at once
  n->Stop();
  status.join();
  n.reset();  // waits for the box's tasks
  return util::Ok();
}

}  // namespace lodestash::cli
