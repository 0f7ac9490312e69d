// The center's configuration file "center.yaml" in its data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"

namespace lodestash::center {

// One official node of the operator: its signing key (the account paid for
// its leases), its peer ID and addresses. Also the admin promote body.
struct OfficialNodeEntry {
  std::string pubkey;
  std::string peer_id;
  std::vector<std::string> multiaddrs;
};

// Keys are written in this order; none is omitted.
struct Config {
  int64_t listen_http_port = 0;
  int64_t grace_time = 0;
  int64_t unit_seconds = 0;
  int64_t rate = 0;
  double system_fee_rate_percent = 0;
  int64_t bootstrap_grant_tokens = 0;
  std::string admin_token;
  int64_t rebalance_reserve_time = 0;
  int64_t rebalance_reserve_pool_cap = 0;
  int64_t first_period_time = 0;
  int64_t holding_time = 0;
  int64_t failure_penalty_rank = 0;
  double health_grace_time = 0;
  int64_t audit_interval_seconds = 0;
  std::vector<OfficialNodeEntry> official_nodes;
  std::string download_url;
  // PEM files of the certificate chain and private key the center serves
  // HTTPS with; both empty serves plain HTTP (for a center behind a proxy
  // that terminates TLS).
  std::string tls_cert_file;
  std::string tls_key_file;
  // Requests of one client address handled at once (0: the default, 32).
  // Behind a proxy every request comes from the proxy's address: raise it
  // to what the proxy sends at once.
  int64_t max_requests_per_address = 0;
  // Bootstrap grants per client address (IPv4 address or IPv6 /64) and in
  // all, per UTC day; accounts past either bound are created with 0 tokens
  // (0: the defaults, 3 and 1000).
  int64_t grants_per_address_per_day = 0;
  int64_t grants_per_day = 0;
  // Addresses of proxies in front of the center: for requests from these
  // the client is the last address in X-Forwarded-For (what the proxy
  // appended), when counting its grants.
  std::vector<std::string> trusted_proxies;

  // Replaces the entry with the same pubkey in place, or appends it.
  void UpsertOfficialNode(OfficialNodeEntry entry);
  // Removes the first entry with that pubkey; false when there is none.
  bool RemoveOfficialNode(const std::string& pubkey);

  // Writes "center.yaml" in dir (created 0700), replacing the previous file
  // atomically with mode 0600.
  util::Status Save(const std::filesystem::path& dir) const;
};

// The configuration of a first start.
Config Default();
std::filesystem::path path(const std::filesystem::path& dir);

// Default() when "center.yaml" does not exist (nothing is written); otherwise
// the file read into an empty Config, so missing keys are zero.
util::Result<Config> Load(const std::filesystem::path& dir);

// The YAML text Save writes, and its reader (exposed for tests).
util::Result<std::string> MarshalConfig(const Config& c);
util::Result<Config> UnmarshalConfig(std::string_view text);

}  // namespace lodestash::center
