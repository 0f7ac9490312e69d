// `get`: unlocks an instance and rebuilds one synced file from the network,
// through a short-lived fetch-only box that finds the other instances in
// the rendezvous directory.
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "cli/box_support.h"
#include "cli/commands.h"
#include "config/config.h"
#include "node/node.h"

namespace lodestash::cli {

namespace {

using namespace std::chrono_literals;

constexpr util::Duration kGetDeadline = 20s;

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

  // The deadline covers the discovery and the read; it is released once the
  // box (and with it its discovery, which removes its record) has ended.
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), kGetDeadline);
  struct releaseDeadline {
    util::CancelFunc cancel;
    ~releaseDeadline() { cancel(); }
  } release{cancel};

  LS_TRY(std::unique_ptr<node::Node> box,
         node::Node::StartForFetch(ctx, dir, inst.cfg, std::move(inst.masterKey),
                                   instanceDir(*instancesDir, kRendezvousDirName), boxLog(*name)));
  LS_TRY_STATUS(box->Fetch(ctx, *file, std::filesystem::path(*out)));
  box.reset();

  fmt::print("wrote {}\n", *out);
  std::fflush(stdout);
  return util::Ok();
}

}  // namespace lodestash::cli
