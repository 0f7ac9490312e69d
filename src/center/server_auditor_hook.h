// The part of the center's start-up that needs a libp2p host: the auditor's
// host, local discovery, the DHT and the auditor task. The p2p side installs
// a starter with SetAuditorStarter; without one the center serves the HTTP
// API only and leases are confirmed, renewed and closed by boxes' own calls.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "center/center_config.h"
#include "center/ledger.h"
#include "center/server.h"
#include "util/context.h"
#include "util/log.h"

namespace lodestash::center {

struct AuditorStartOptions {
  std::filesystem::path dataDir;
  Bytes identityKey;        // the auditor host's Ed25519 private key (64 bytes)
  int p2pPort = 4501;       // first port tried by the host
  std::string externalAddr; // -external-addr, may be empty
  Ledger* ledger = nullptr;
  Server* server = nullptr;  // roster (read under its lock), SetExtraBootstrapPeers
  Config cfg;               // as loaded, for the auditor's timing
  util::Log log;
};

// What the starter leaves running; closed (discovery, then host) when the
// command returns. The auditor task itself ends with the context.
class AuditorRuntime {
 public:
  virtual ~AuditorRuntime() = default;
  virtual void Close() = 0;
};

// Runs start-up steps 10 to 14 (host, advertised address, mDNS, DHT, auditor)
// under ctx, logging the warnings for each optional piece itself. Returns
// what must be closed when the command ends, or null when nothing was
// started (no host).
using AuditorStarter = std::function<std::unique_ptr<AuditorRuntime>(const util::Context& ctx,
                                                                     AuditorStartOptions opts)>;

void SetAuditorStarter(AuditorStarter starter);
AuditorStarter GetAuditorStarter();

}  // namespace lodestash::center
