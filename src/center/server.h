// The center's HTTP service: the API routes, the admin routes and the console
// page, behind one access-logging handler. Each client address may cause a
// bounded number of access lines; the lines it loses are counted in
// "center: %d access log lines from %s suppressed". The Server shares the ledger with
// the auditor and guards the official roster and the download URL of the
// loaded configuration with a readers-writer lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "center/center_config.h"
#include "center/ledger.h"
#include "centerapi/types.h"
#include "http/access_log.h"
#include "http/request.h"
#include "http/router.h"
#include "util/context.h"
#include "util/log.h"

namespace lodestash::center {

class Server {
 public:
  Server(Ledger& ledger, Config cfg, std::filesystem::path dataDir, util::Log log);

  // The router with every route, wrapped in the access log.
  http::Handler Handler() const;

  // Peers listed by the bootstrap route ahead of the official nodes.
  void SetExtraBootstrapPeers(std::vector<centerapi::BootstrapPeerInfo> peers);

  // A copy of the official roster, taken under the read lock (the auditor's
  // view of the roster).
  std::vector<OfficialNodeEntry> OfficialNodes() const;
  // The loaded configuration (economic settings are fixed after start-up;
  // read the roster and download URL through the accessors above).
  Config ConfigSnapshot() const;

 private:
  friend struct Handlers;
  void routes();
  void accessLog(const http::Request& r, int status, util::Duration elapsed) const;
  // Logs a warning the first time the ledger store's map is 80% used, and
  // again at 90% (after any request: every write comes from one).
  void noteStoreUse() const;

  Ledger& ledger_;
  Config cfg_;  // roster and download_url guarded by cfgMu_
  std::filesystem::path dataDir_;
  util::Log log_;
  // Access lines per client address: a burst of 200, then 20 a second.
  mutable http::AccessLogLimiter accessLimiter_;
  mutable std::atomic<int> storeAlertLevel_{0};  // the last level warned of: 0, 80 or 90
  mutable std::shared_mutex cfgMu_;
  mutable std::mutex bootstrapMu_;
  std::vector<centerapi::BootstrapPeerInfo> extraBootstrapPeers_;  // guarded by bootstrapMu_
  http::Router router_;
};

std::unique_ptr<Server> NewServer(Ledger& ledger, Config cfg, std::filesystem::path dataDir,
                                  util::Log log);

}  // namespace lodestash::center
