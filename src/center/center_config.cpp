/*
 * Turns the center's settings into YAML text and back, and keeps that text in one file of the data
 * directory. Load reads the file and hands it to UnmarshalConfig; Save runs the struct through
 * MarshalConfig and then writes the result. The two converters each hold their own list of keys,
 * and these must be kept in step: a key that is written but not read would be lost at the next
 * load. Strings and doubles are written through small helpers, so that the reader gets them back
 * with the same type.
 */
#include "center/center_config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>

#include "util/atomic_file.h"
#include "util/json.h"
#include "util/yaml.h"

namespace lodestash::center {

namespace yaml = util::yaml;

// Fields not set here keep the struct's initializers: max_requests_per_address stays 0, and the
// strings and lists stay empty. UnmarshalConfig does not start from these values, so a file
// holding just "rate: 5" loads with grace_time 0, not 72.
Config Default() {
  Config c;
  c.listen_http_port = 9090;
  c.grace_time = 72;
  c.unit_seconds = 3600;
  c.rate = 1;
  c.system_fee_rate_percent = 0;
  c.bootstrap_grant_tokens = 1000;
  c.rebalance_reserve_time = 1;
  c.rebalance_reserve_pool_cap = 100000;
  c.first_period_time = 1;
  c.holding_time = 0;
  c.failure_penalty_rank = 1;
  c.health_grace_time = 1.0;
  c.audit_interval_seconds = 0;
  c.grants_per_address_per_day = 3;
  c.grants_per_day = 1000;
  return c;
}

// Load and Save both build the file name here, so they cannot drift apart.
std::filesystem::path path(const std::filesystem::path& dir) { return dir / "center.yaml"; }

// The entry is moved from only on the branch that returns, so the push_back after the loop still
// receives it whole. Reusing the slot keeps the list order: k1, k2 followed by a new k1 stays k1,
// k2.
void Config::UpsertOfficialNode(OfficialNodeEntry entry) {
  for (auto& n : official_nodes) {
    if (n.pubkey == entry.pubkey) {
      n = std::move(entry);
      return;
    }
  }
  official_nodes.push_back(std::move(entry));
}

bool Config::RemoveOfficialNode(const std::string& pubkey) {
  for (auto it = official_nodes.begin(); it != official_nodes.end(); ++it) {
    if (it->pubkey == pubkey) {
      // erase invalidates the iterator, so the loop must not go on after it.
      official_nodes.erase(it);
      return true;
    }
  }
  return false;
}

namespace {

void emitString(YAML::Emitter& out, const std::string& s) {
  // The quoting applies to the next scalar alone. Without it a text such as 123 or true would look
  // like a number or a boolean to a YAML reader.
  if (yaml::NeedsQuotes(s)) out << YAML::DoubleQuoted;
  out << s;
}

// YAML spells the non-finite values with a leading dot, so they are handled before the number
// formatter is reached. A whole value is written without a fraction: 1.0 becomes 1.
void emitDouble(YAML::Emitter& out, double v) {
  if (std::isnan(v)) {
    out << ".nan";
  } else if (std::isinf(v)) {
    out << (v > 0 ? ".inf" : "-.inf");
  } else {
    out << util::json::FormatDouble(v);
  }
}

}  // namespace

util::Result<std::string> MarshalConfig(const Config& c) {
  YAML::Emitter out;
  // The cast selects the same emitter overload whichever type int64_t is on the platform.
  auto i = [&out](const char* key, int64_t v) {
    out << YAML::Key << key << YAML::Value << static_cast<long long>(v);
  };
  out << YAML::BeginMap;
  i("listen_http_port", c.listen_http_port);
  i("grace_time", c.grace_time);
  i("unit_seconds", c.unit_seconds);
  i("rate", c.rate);
  out << YAML::Key << "system_fee_rate_percent" << YAML::Value;
  emitDouble(out, c.system_fee_rate_percent);
  i("bootstrap_grant_tokens", c.bootstrap_grant_tokens);
  out << YAML::Key << "admin_token" << YAML::Value;
  emitString(out, c.admin_token);
  i("rebalance_reserve_time", c.rebalance_reserve_time);
  i("rebalance_reserve_pool_cap", c.rebalance_reserve_pool_cap);
  i("first_period_time", c.first_period_time);
  i("holding_time", c.holding_time);
  i("failure_penalty_rank", c.failure_penalty_rank);
  out << YAML::Key << "health_grace_time" << YAML::Value;
  emitDouble(out, c.health_grace_time);
  i("audit_interval_seconds", c.audit_interval_seconds);
  out << YAML::Key << "official_nodes" << YAML::Value;
  // Flow style affects the next sequence and makes an empty one print as [] on the key's line; a
  // filled list is written in block style.
  if (c.official_nodes.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& n : c.official_nodes) {
    out << YAML::BeginMap << YAML::Key << "pubkey" << YAML::Value;
    emitString(out, n.pubkey);
    out << YAML::Key << "peer_id" << YAML::Value;
    emitString(out, n.peer_id);
    out << YAML::Key << "multiaddrs" << YAML::Value;
    if (n.multiaddrs.empty()) out << YAML::Flow;
    out << YAML::BeginSeq;
    for (const auto& a : n.multiaddrs) emitString(out, a);
    out << YAML::EndSeq << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::Key << "download_url" << YAML::Value;
  emitString(out, c.download_url);
  out << YAML::Key << "tls_cert_file" << YAML::Value;
  emitString(out, c.tls_cert_file);
  out << YAML::Key << "tls_key_file" << YAML::Value;
  emitString(out, c.tls_key_file);
  i("max_requests_per_address", c.max_requests_per_address);
  i("grants_per_address_per_day", c.grants_per_address_per_day);
  i("grants_per_day", c.grants_per_day);
  out << YAML::Key << "trusted_proxies" << YAML::Value;
  if (c.trusted_proxies.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& a : c.trusted_proxies) emitString(out, a);
  out << YAML::EndSeq;
  out << YAML::EndMap;
  // The emitter remembers an error and ignores what is sent after it, so one check at the end
  // covers the whole document. It adds no final line break, hence the one appended below.
  if (!out.good()) return util::Error::New(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

// Returns at the first key that fails to convert, so a caller gets either a complete Config or an
// error, not a half-filled one.
util::Result<Config> UnmarshalConfig(std::string_view text) {
  Config c;
  LS_TRY(auto root, yaml::LoadMap(text));
  LS_TRY(c.listen_http_port, yaml::GetInt(root, "listen_http_port"));
  LS_TRY(c.grace_time, yaml::GetInt(root, "grace_time"));
  LS_TRY(c.unit_seconds, yaml::GetInt(root, "unit_seconds"));
  LS_TRY(c.rate, yaml::GetInt(root, "rate"));
  LS_TRY(c.system_fee_rate_percent, yaml::GetDouble(root, "system_fee_rate_percent"));
  LS_TRY(c.bootstrap_grant_tokens, yaml::GetInt(root, "bootstrap_grant_tokens"));
  LS_TRY(c.admin_token, yaml::GetString(root, "admin_token"));
  LS_TRY(c.rebalance_reserve_time, yaml::GetInt(root, "rebalance_reserve_time"));
  LS_TRY(c.rebalance_reserve_pool_cap, yaml::GetInt(root, "rebalance_reserve_pool_cap"));
  LS_TRY(c.first_period_time, yaml::GetInt(root, "first_period_time"));
  LS_TRY(c.holding_time, yaml::GetInt(root, "holding_time"));
  LS_TRY(c.failure_penalty_rank, yaml::GetInt(root, "failure_penalty_rank"));
  LS_TRY(c.health_grace_time, yaml::GetDouble(root, "health_grace_time"));
  LS_TRY(c.audit_interval_seconds, yaml::GetInt(root, "audit_interval_seconds"));
  LS_TRY(c.download_url, yaml::GetString(root, "download_url"));
  LS_TRY(c.tls_cert_file, yaml::GetString(root, "tls_cert_file"));
  LS_TRY(c.tls_key_file, yaml::GetString(root, "tls_key_file"));
  LS_TRY(c.max_requests_per_address, yaml::GetInt(root, "max_requests_per_address"));
  // Zero must pass, since it is also what a missing key gives.
  if (c.max_requests_per_address < 0) {
    return util::Errorf("max_requests_per_address must not be negative, got {}",
                        c.max_requests_per_address);
  }
  LS_TRY(c.grants_per_address_per_day, yaml::GetInt(root, "grants_per_address_per_day"));
  LS_TRY(c.grants_per_day, yaml::GetInt(root, "grants_per_day"));
  // Pairs each limit with its key so the message can name it: a grants_per_day of -1 gives
  // "grants_per_day must not be negative, got -1".
  for (auto [key, v] : {std::pair{"grants_per_address_per_day", c.grants_per_address_per_day},
                        std::pair{"grants_per_day", c.grants_per_day}}) {
    if (v < 0) return util::Errorf("{} must not be negative, got {}", key, v);
  }
  LS_TRY(c.trusted_proxies, yaml::GetStringList(root, "trusted_proxies"));
  YAML::Node nodes = root["official_nodes"];
  // A missing key and one with no value both leave the list empty; any other non-list is an error.
  if (nodes && !nodes.IsNull()) {
    if (!nodes.IsSequence()) {
      // The parser counts lines from 0, so 1 is added to match what an editor shows.
      return util::Errorf("line {}: cannot unmarshal official_nodes into a list",
                          nodes.Mark().line + 1);
    }
    for (const auto& n : nodes) {
      if (!n.IsMap() && !n.IsNull()) {
        return util::Errorf("line {}: cannot unmarshal an official node entry", n.Mark().line + 1);
      }
      OfficialNodeEntry e;
      // A null item skips the reads but is still appended, as an entry with empty fields, so list
      // positions match the file.
      if (n.IsMap()) {
        LS_TRY(e.pubkey, yaml::GetString(n, "pubkey"));
        LS_TRY(e.peer_id, yaml::GetString(n, "peer_id"));
        LS_TRY(e.multiaddrs, yaml::GetStringList(n, "multiaddrs"));
      }
      c.official_nodes.push_back(std::move(e));
    }
  }
  return c;
}

util::Result<Config> Load(const std::filesystem::path& dir) {
  auto text = util::ReadFile(path(dir));
  if (!text) {
    // Only a file that does not exist counts as a first start. Other read errors, such as missing
    // permission, are returned; falling back to defaults there would hide the operator's settings.
    if (util::IsErrno(text.error(), ENOENT)) return Default();
    return util::Error::Wrap(text.error(), "read center config");
  }
  auto c = UnmarshalConfig(*text);
  if (!c) return util::Error::Wrap(c.error(), "parse center config");
  return c;
}

util::Status Config::Save(const std::filesystem::path& dir) const {
  auto st = util::MakeDirs(dir, 0700);
  if (!st) return util::Error::Wrap(st.error(), "create center data dir");
  // The text is built before the file is touched, so a failure here leaves the previous file as it
  // was.
  auto text = MarshalConfig(*this);
  if (!text) return util::Error::Wrap(text.error(), "marshal center config");
  // The text includes admin_token, so the file is readable by its owner alone.
  return util::WriteFileAtomic(path(dir), *text, 0600);
}

}  // namespace lodestash::center
