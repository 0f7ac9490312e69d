// `get`: unlocks an instance and rebuilds one synced file from the network,
// through a short-lived host that finds the other instances in the
// rendezvous directory.
#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "cli/box_support.h"
#include "cli/commands.h"
#include "client/client.h"
#include "config/config.h"
#include "crypto/identity.h"
#include "p2p/discovery/rendezvous.h"
#include "p2p/host/host.h"
#include "p2p/stack/stack.h"
#include "selfupdate/version.h"
#include "storage/block_store.h"

namespace lodestash::cli {

namespace {

using namespace std::chrono_literals;

constexpr util::Duration kGetDeadline = 20s;
constexpr util::Duration kGetRendezvousInterval = 2s;
// Time for the first discovery passes to connect before reading starts.
constexpr util::Duration kGetDiscoveryWait = 3s;

}  // namespace

util::Status cmdGet(std::vector<std::string> args) {
  util::FlagSet fs("get");
  std::string* name = fs.String("name", "", "instance name");
  std::string* file =
      fs.String("file", "", "relative path (as given to config -sync-folder) to reconstruct");
  std::string* out = fs.String("out", "", "output path");
  std::string* instancesDir = instancesDirFlag(fs);
  LS_TRY_STATUS(parseFlags(fs, args));
  if (name->empty() || file->empty() || out->empty()) {
    return util::Error::New("-name, -file and -out are required");
  }

  const std::filesystem::path dir = instanceDir(*instancesDir, *name);
  LS_TRY(config::Config cfg, config::Load(dir));
  LS_TRY(unlockedInstance inst, unlockInstance(*name, std::move(cfg), false));
  LS_TRY(Bytes identity, crypto::LoadOrCreate(dir));

  util::Log log = boxLog(*name);
  p2p::SetDefaultAgentVersion("lodestash/" + std::string(selfupdate::kVersion));
  LS_TRY(std::unique_ptr<p2p::Host> host,
         p2p::NewBoxHost(identity, static_cast<int>(inst.cfg.ListenPort), {}, log));

  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), kGetDeadline);
  std::thread rendezvous(
      [ctx = ctx, h = host.get(), dir = instanceDir(*instancesDir, kRendezvousDirName), log] {
        auto st = p2p::RendezvousDiscovery(ctx, *h, dir, kGetRendezvousInterval, log);
        if (!st) log("rendezvous discovery stopped: {}", st.error());
      });
  // Ends the discovery (which removes its record) and closes the host
  // however the fetch goes.
  struct cleanup {
    util::CancelFunc cancel;
    std::thread& t;
    p2p::Host& h;
    ~cleanup() {
      cancel();
      t.join();
      h.Close();
    }
  } done{cancel, rendezvous, *host};

  ctx.SleepFor(kGetDiscoveryWait);

  LS_TRY(std::unique_ptr<storage::BlockStore> cacheStore,
         storage::BlockStore::Open(dir / "cache", -1));
  std::shared_ptr<storage::BlockStore> cache = std::move(cacheStore);
  client::ClientDeps deps;
  deps.host = host.get();
  deps.masterKey = inst.masterKey;
  deps.syncFolder = inst.cfg.SyncFolder;
  deps.replicas = static_cast<int>(inst.cfg.Replicas);
  deps.localCache = cache;
  deps.manifestDir = dir / "manifests";
  deps.log = log;
  std::unique_ptr<client::Client> cl = client::Client::New(std::move(deps));
  LS_TRY_STATUS(cl->Fetch(ctx, *file, *out));
  cl.reset();

  fmt::print("wrote {}\n", *out);
  std::fflush(stdout);
  return util::Ok();
}

}  // namespace lodestash::cli
