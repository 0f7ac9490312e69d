/*
 * Binds each API path to its handler function and wraps the router in an access log. The
 * constructor fills the route table once; after a request the log callback writes the access line
 * and then checks how full the ledger store is. Request threads share the configuration, the
 * bootstrap peers and the alert level, guarded by a readers-writer lock, a mutex and an atomic
 * respectively.
 */
#include "center/server.h"

#include "center/handlers.h"
#include "http/access_log.h"
#include "util/format.h"

namespace lodestash::center {

Server::Server(Ledger& ledger, Config cfg, std::filesystem::path dataDir, util::Log log)
    : ledger_(ledger), cfg_(std::move(cfg)), dataDir_(std::move(dataDir)), log_(std::move(log)) {
  routes();
}

std::unique_ptr<Server> NewServer(Ledger& ledger, Config cfg, std::filesystem::path dataDir,
                                  util::Log log) {
  return std::make_unique<Server>(ledger, std::move(cfg), std::move(dataDir), std::move(log));
}

void Server::routes() {
  using H = Handlers;
  // Adapts both handler signatures, with and without a context, to the router's single one;
  // overload resolution picks by the function's type.
  struct Add {
    Server* s;
    // Routes without a body ignore the request's context.
    void operator()(const char* method, const char* path, void (*fn)(Server&, W&, R&)) const {
      // Captures the Server pointer by value, because `add` is gone when routes() returns while
      // the router keeps the lambda. The Server must therefore stay at its address as long as
      // requests run.
      s->router_.Handle(method, path, [s = s, fn](const Ctx&, W& w, R& r) { fn(*s, w, r); });
    }
    void operator()(const char* method, const char* path,
                    void (*fn)(Server&, const Ctx&, W&, R&)) const {
      s->router_.Handle(method, path,
                        [s = s, fn](const Ctx& ctx, W& w, R& r) { fn(*s, ctx, w, r); });
    }
  } add{this};
  add("POST", "/api/v1/accounts/register", H::Register);
  add("GET", "/api/v1/accounts/{pubkey}/balance", H::Balance);
  add("POST", "/api/v1/leases/open", H::OpenLease);
  add("POST", "/api/v1/leases/confirm", H::ConfirmLease);
  add("POST", "/api/v1/leases/cancel", H::CancelLease);
  add("POST", "/api/v1/leases/heartbeat", H::Heartbeat);
  add("POST", "/api/v1/leases/status", H::LeaseStatus);
  add("POST", "/api/v1/leases/close", H::CloseLease);
  add("GET", "/api/v1/leases", H::ProviderLeases);
  add("GET", "/api/v1/leases/mine", H::RequesterLeases);
  add("GET", "/api/v1/official-nodes", H::OfficialNodes);
  add("GET", "/api/v1/bootstrap-peers", H::BootstrapPeers);
  add("GET", "/api/v1/ranks", H::Ranks);
  add("POST", "/api/v1/token-requests", H::CreateTokenRequest);
  add("GET", "/api/v1/token-requests", H::MyTokenRequests);
  add("GET", "/api/v1/releases/latest", H::LatestRelease);
  add("GET", "/api/v1/releases", H::Releases);
  add("POST", "/api/v1/tickets", H::CreateTicket);
  add("POST", "/api/v1/tickets/{id}/messages", H::TicketMessage);
  add("POST", "/api/v1/tickets/{id}/close", H::CloseTicket);
  add("GET", "/api/v1/tickets", H::MyTickets);
  add("GET", "/api/v1/tickets/{id}/messages/{index}/attachment", H::TicketAttachment);
  add("POST", "/api/v1/admin/config", H::AdminSetFee);
  add("GET", "/api/v1/admin/config", H::AdminGetConfig);
  add("GET", "/api/v1/admin/accounts", H::AdminAccounts);
  add("GET", "/api/v1/admin/leases", H::AdminLeases);
  add("GET", "/api/v1/admin/token-requests", H::AdminTokenRequests);
  add("POST", "/api/v1/admin/token-requests/{id}/decide", H::AdminDecideTokenRequest);
  add("POST", "/api/v1/admin/releases", H::AdminPublishRelease);
  add("GET", "/api/v1/admin/releases", H::AdminReleases);
  add("POST", "/api/v1/admin/min-version", H::AdminSetMinVersion);
  add("POST", "/api/v1/admin/download-url", H::AdminSetDownloadURL);
  add("GET", "/api/v1/admin/tickets", H::AdminTickets);
  add("POST", "/api/v1/admin/tickets/{id}/reply", H::AdminTicketReply);
  add("POST", "/api/v1/admin/tickets/{id}/status", H::AdminTicketStatus);
  add("GET", "/api/v1/admin/tickets/{id}/messages/{index}/attachment", H::AdminTicketAttachment);
  add("POST", "/api/v1/admin/accounts/{pubkey}/adjust", H::AdminAdjust);
  add("POST", "/api/v1/admin/official-nodes", H::AdminPromote);
  add("DELETE", "/api/v1/admin/official-nodes/{pubkey}", H::AdminDemote);
  add("GET", "/api/v1/admin/usage", H::AdminUsage);
  add("GET", "/admin", H::AdminPage);
}

void Server::noteStoreUse() const {
  auto use = ledger_.Usage();
  // A failed usage query is passed over, and a zero map size would divide by zero below.
  if (!use || use->mapBytes == 0) return;
  // Multiplying first keeps the integer division useful: 850 of 1000 bytes gives 85, where
  // dividing first would give 0. The result rounds down, so 799 of 1000 is 79 and stays below the
  // first level.
  int percent = static_cast<int>(use->usedBytes * 100 / use->mapBytes);
  int level = percent >= 90 ? 90 : percent >= 80 ? 80 : 0;
  // Each level is told once: the first request that sees it raises the mark.
  int seen = storeAlertLevel_.load();
  while (level > seen) {
    // Of several threads seeing the same level, one wins the exchange and logs. A failed exchange
    // reloads `seen`, so the loop ends if another thread raised the mark far enough and retries
    // otherwise. A jump from 0 straight to 90 logs once, and 80 is then never reported.
    if (storeAlertLevel_.compare_exchange_weak(seen, level)) {
      log_("warning: ledger store is {}% full ({} of {} bytes); ledger writes fail once it is "
           "full: free space or raise its map size",
           percent, use->usedBytes, use->mapBytes);
      return;
    }
  }
}

void Server::accessLog(const http::Request& r, int status, util::Duration elapsed) const {
  auto d = accessLimiter_.Allow(http::ClientHost(r.remoteAddr));
  // Reports are written before the allow check, because they may be due even when this request's
  // own line is dropped.
  for (const auto& rep : d.reports) {
    log_("center: {} access log lines from {} suppressed", rep.suppressed, rep.client);
  }
  if (!d.allow) return;
  // The path and the forwarded-for header are the client's own text: kept
  // to one line of bounded length.
  std::string from = r.remoteAddr;
  // Shown beside the socket address and never in place of it: the limiter counts by the
  // connection's host, so a client cannot change its allowance through this header.
  std::string xff = r.Header("X-Forwarded-For");
  if (!xff.empty()) from += " (X-Forwarded-For: " + http::LogField(xff) + ")";
  log_("center: {} {} from {} -> {} ({})", http::LogField(r.method, 32), http::LogField(r.path),
       from, status, util::FormatDuration(elapsed));
}

http::Handler Server::Handler() const {
  return http::WithAccessLog(
      router_.AsHandler(),
      [this](const http::Request& r, int status, util::Duration d) {
        accessLog(r, status, d);
        // Runs even when the access line was suppressed, so a flood of requests does not hide the
        // store warning.
        noteStoreUse();
      });
}

void Server::SetExtraBootstrapPeers(std::vector<centerapi::BootstrapPeerInfo> peers) {
  std::lock_guard lk(bootstrapMu_);
  // Replaces the whole list; peers from an earlier call are not kept.
  extraBootstrapPeers_ = std::move(peers);
}

std::vector<OfficialNodeEntry> Server::OfficialNodes() const {
  std::shared_lock lk(cfgMu_);
  // The copy is made while the lock is held, so the caller can use it freely while the roster
  // changes.
  return cfg_.official_nodes;
}

Config Server::ConfigSnapshot() const {
  std::shared_lock lk(cfgMu_);
  return cfg_;
}

}  // namespace lodestash::center
