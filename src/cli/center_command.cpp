// The `center` command: loads center.yaml (flags override and are saved back),
// opens the ledger, starts the auditor when a p2p host is available, and
// serves the center API until SIGINT or SIGTERM.
#include <algorithm>
#include <filesystem>
#include <thread>

#include "center/center_config.h"
#include "center/ledger.h"
#include "center/net/auditor_host.h"
#include "center/server.h"
#include "center/server_auditor_hook.h"
#include "cli/commands.h"
#include "cli/signals.h"
#include "crypto/identity.h"
#include "http/listen.h"
#include "http/server.h"
#include "http/tls.h"
#include "platform/platform.h"
#include "util/atomic_file.h"
#include "util/format.h"

namespace lodestash::cli {

using namespace std::chrono_literals;

// Runs in stages whose order matters: flags are merged into the config and saved, the ledger opens
// with the result, the server is built on the ledger, and the auditor starts with pointers to
// both. Serve then blocks until shutdown or an error, and the teardown closes the auditor before
// the ledger.
util::Status cmdCenter(std::vector<std::string> args) {
  util::FlagSet fs("center");
  auto dataFlag = fs.String("data", "centerdata", "directory holding the ledger and center config");
  auto httpPort = fs.Int("http-port", 0, "HTTP port (0 = use configured/default 9090)");
  auto bind = fs.String("bind", "127.0.0.1", "address the center service listens on");
  auto graceTime = fs.Int("grace-time", 0,
                          "override configured grace period in billing units (0 = use configured/default)");
  // The default is -1 rather than 0 because 0 is itself a grant that can be set.
  auto grant = fs.Int64("bootstrap-grant", -1,
                        "override configured bootstrap grant in tokens (-1 = use configured/default)");
  auto adminToken = fs.String("admin-token", "",
                              "override configured admin token (empty = use configured/default)");
  auto unitSeconds = fs.Int64(
      "unit-seconds", 0,
      "override how many real seconds count as one billing unit (0 = use configured/default 3600; "
      "shrink for testing a grace period without a long wait)");
  auto healthGrace = fs.Float64(
      "health-grace-time", 0,
      "override how many billing units a provider can go unverified before the auditor declares it "
      "permanently failed (0 = use configured/default 1)");
  auto holdingTime = fs.Int(
      "holding-time", 0,
      "override how many billing units a provider's earnings sit held-back before vesting (0 = use "
      "configured/default, which itself falls back to grace-time)");
  auto penalty = fs.Int64(
      "failure-penalty-rank", 0,
      "override how much a provider's rank drops per permanently-failed lease (0 = use "
      "configured/default 1)");
  // This port, -bind and -external-addr are not copied into the config, so a run without them uses
  // the flag defaults again.
  auto p2pPort = fs.Int(
      "p2p-port", 4501,
      "p2p listen port for the auditor's own libp2p host (distinct range from a box's default 4001, "
      "to avoid local collisions during testing)");
  auto auditInterval = fs.Duration(
      "audit-interval", std::chrono::nanoseconds(0),
      "override how often the auditor walks every lease (0 = use configured/default, which itself "
      "scales with -unit-seconds — see Config.AuditIntervalSeconds)");
  auto externalAddr = fs.String(
      "external-addr", "",
      "this auditor's own externally-reachable multiaddr, e.g. /dns4/center.example.com/tcp/80 — "
      "without it, boxes bootstrapping through the center only see the address the host observes "
      "for itself, which is usually wrong behind NAT or port forwarding");
  auto tlsCert = fs.String("tls-cert", "",
                           "PEM certificate chain to serve HTTPS with (saved as tls_cert_file; "
                           "empty = use configured, none = plain HTTP)");
  auto tlsKey = fs.String("tls-key", "", "PEM private key of -tls-cert (saved as tls_key_file)");
  auto perAddress = fs.Int("max-requests-per-address", 0,
                           "requests of one client address handled at once (saved as "
                           "max_requests_per_address; 0 = use configured/default 32; behind a "
                           "proxy, what the proxy sends at once)");
  auto grantsPerAddress = fs.Int64(
      "grants-per-address-per-day", 0,
      "bootstrap grants per client address (IPv6: per /64) and UTC day (saved as "
      "grants_per_address_per_day; 0 = use configured/default 3)");
  auto grantsPerDay = fs.Int64("grants-per-day", 0,
                               "bootstrap grants in all per UTC day (saved as grants_per_day; "
                               "0 = use configured/default 1000)");
  LS_TRY_STATUS(parseFlags(fs, args));

  std::error_code ec;
  // Made absolute once, against the current working directory, since the log, config, identity and
  // ledger all take this path.
  std::filesystem::path dataDir = std::filesystem::absolute(*dataFlag, ec);
  if (ec) return util::Errorf("{}: {}", *dataFlag, ec.message());
  LS_TRY_STATUS(util::MakeDirs(dataDir, 0700));
  util::Log log = util::FileLog(dataDir, "center.log");

  LS_TRY(center::Config cfg, center::Load(dataDir));
  // Flags left at their default do not touch the loaded config. Where that default is 0, passing 0
  // therefore cannot reset a saved value.
  if (*httpPort != 0) cfg.listen_http_port = *httpPort;
  if (*graceTime != 0) cfg.grace_time = *graceTime;
  // Any negative grant keeps the configured one, while 0 replaces it.
  if (*grant >= 0) cfg.bootstrap_grant_tokens = *grant;
  if (!adminToken->empty()) cfg.admin_token = *adminToken;
  if (*unitSeconds != 0) cfg.unit_seconds = *unitSeconds;
  if (*healthGrace != 0) cfg.health_grace_time = *healthGrace;
  if (*holdingTime != 0) cfg.holding_time = *holdingTime;
  if (*penalty != 0) cfg.failure_penalty_rank = *penalty;
  if (!tlsCert->empty()) cfg.tls_cert_file = *tlsCert;
  if (!tlsKey->empty()) cfg.tls_key_file = *tlsKey;
  // The limits are checked before Save, so a refused value ends the command without reaching the
  // saved config.
  if (*perAddress < 0) return util::Errorf("-max-requests-per-address must not be negative");
  if (*perAddress != 0) cfg.max_requests_per_address = *perAddress;
  if (*grantsPerAddress < 0 || *grantsPerDay < 0) {
    return util::Errorf("-grants-per-address-per-day and -grants-per-day must not be negative");
  }
  if (*grantsPerAddress != 0) cfg.grants_per_address_per_day = *grantsPerAddress;
  if (*grantsPerDay != 0) cfg.grants_per_day = *grantsPerDay;
  if (auditInterval->count() != 0) {
    // Kept in whole seconds with the fraction dropped: 1m30s is stored as 90 and 2500ms as 2.
    cfg.audit_interval_seconds = std::chrono::duration_cast<std::chrono::seconds>(*auditInterval).count();
  }
  // Saved ahead of opening the ledger, so the overrides persist for later runs even when a later
  // step fails.
  LS_TRY_STATUS(cfg.Save(dataDir));

  center::LedgerSettings settings;
  settings.defaultGraceTime = cfg.grace_time;
  settings.bootstrapGrant = cfg.bootstrap_grant_tokens;
  settings.initialFeeRate = cfg.system_fee_rate_percent;
  settings.unitDuration = std::chrono::seconds(cfg.unit_seconds);
  settings.rebalanceReserveTime = cfg.rebalance_reserve_time;
  settings.rebalanceReservePoolCap = cfg.rebalance_reserve_pool_cap;
  settings.firstPeriodTime = cfg.first_period_time;
  settings.rate = cfg.rate;
  settings.holdingTime = cfg.holding_time;
  settings.failurePenaltyRank = cfg.failure_penalty_rank;
  settings.grantsPerAddressPerDay = cfg.grants_per_address_per_day;
  settings.grantsPerDay = cfg.grants_per_day;
  LS_TRY(auto ledger, center::OpenLedger(dataDir.string(), settings));

  auto server = center::NewServer(*ledger, cfg, dataDir, log);

  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  // Ties the signals to this context, whose end is what sets off the shutdown thread below.
  SignalCancel signals(cancel);

  // The auditor's host, DHT and task; a starter installed earlier (a test's)
  // is kept.
  if (!center::GetAuditorStarter()) center::SetAuditorStarter(center::StartAuditorHost);

  // Steps that need the p2p host; each missing piece only costs live
  // verification, never the HTTP API.
  std::unique_ptr<center::AuditorRuntime> auditor;
  // A failure here is only logged: auditor stays null, which is why each later Close is guarded.
  auto identity = crypto::LoadOrCreate(dataDir);
  if (!identity) {
    log("warning: auditor identity unavailable, running without live verification: {}",
        identity.error().Message());
  } else if (auto starter = center::GetAuditorStarter(); !starter) {
    log("warning: auditor libp2p host unavailable, running without live verification: {}",
        "no libp2p host in this build");
  } else {
    // The auditor receives raw pointers to the ledger and the server, so both have to outlive it.
    auditor = starter(ctx, center::AuditorStartOptions{dataDir, *identity, static_cast<int>(*p2pPort),
                                                        *externalAddr, ledger.get(), server.get(),
                                                        cfg, log});
  }

  std::shared_ptr<const http::TlsContext> tls;
  // One file name is enough to ask for HTTPS, but a lone one is an error instead of a quiet fall
  // back to plain HTTP.
  if (!cfg.tls_cert_file.empty() || !cfg.tls_key_file.empty()) {
    auto made = cfg.tls_cert_file.empty() || cfg.tls_key_file.empty()
                    ? util::Result<std::shared_ptr<const http::TlsContext>>(
                          util::Error::New("tls_cert_file and tls_key_file must be set together"))
                    : http::NewServerTls(cfg.tls_cert_file, cfg.tls_key_file);
    if (!made) {
      log("fatal: {}", made.error().Message());
      // The auditor may already be running, so it is closed before the return destroys the ledger
      // and server it points to.
      if (auditor) auditor->Close();
      return made.error();
    }
    // Without certificate files tls stays null, which also makes the startup line say http.
    tls = *made;
  }

  auto listener = http::ListenWithFallback(*bind, static_cast<int>(cfg.listen_http_port), 10, false, log);
  if (!listener) {
    log("fatal: {}", listener.error().Message());
    if (auditor) auditor->Close();
    return listener.error();
  }
  // With fallback the bound port may differ from the configured one, so it is read back from the
  // listener for the startup line.
  int port = listener->port();

  // Clients that connect and send nothing, or a request a byte at a time,
  // are bounded by the server's head and idle deadlines; each may hold a
  // descriptor, so take all the process may have.
  size_t fdLimit = platform::RaiseOpenFileLimit();
  http::ServerOptions opts;
  opts.maxConnections = 1024;
  opts.readTimeout = std::chrono::seconds(30);
  if (cfg.max_requests_per_address > 0) {
    // Capped at maxConnections, which also keeps the cast to int in range: a configured 5000
    // becomes 1024.
    opts.maxRequestsPerAddress =
        static_cast<int>(std::min<int64_t>(cfg.max_requests_per_address, opts.maxConnections));
  }
  // Leaves 128 descriptors for other use, or half of them when the limit is 256 or less. A limit
  // of 1024 gives 896, 200 gives 100, and 20 gives 10, which is raised to the floor of 16.
  opts.maxOpenConnections =
      static_cast<int>(std::clamp<size_t>(fdLimit > 256 ? fdLimit - 128 : fdLimit / 2, 16, 100000));
  opts.tls = tls;
  http::Server httpServer(server->Handler(), opts);
  // Serve blocks the calling thread, so a second one waits for the cancel and calls Shutdown. It
  // holds a reference to httpServer and must be joined before that goes out of scope.
  std::thread shutdown([&httpServer, ctx = ctx] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate is never true, so only the end of the context lets this wait finish.
    ctx.Wait(cv, lk, [] { return false; });
    (void)httpServer.Shutdown(5s);
  });

  log("lodestash center: {}://{}:{}/ (data: {}, grace_time={}, unit_seconds={}, rate={}, "
      "bootstrap_grant={}, fee_rate={:.2f}%)",
      tls ? "https" : "http", *bind, port, dataDir.string(), cfg.grace_time, cfg.unit_seconds,
      cfg.rate, cfg.bootstrap_grant_tokens, cfg.system_fee_rate_percent);

  util::Status served = httpServer.Serve(std::move(*listener));
  // When Serve fails on its own no signal has come; without this cancel the shutdown thread would
  // keep waiting and the join would hang.
  cancel();
  shutdown.join();
  // The auditor was given the ledger, so it is closed before the database.
  if (auditor) auditor->Close();
  ledger->CloseDB();
  // ErrServerClosed is the normal result after Shutdown and counts as success.
  if (!served && !util::Is(served.error(), http::ErrServerClosed)) {
    log("fatal: {}", served.error().Message());
    return served.error();
  }
  return util::Ok();
}

}  // namespace lodestash::cli
