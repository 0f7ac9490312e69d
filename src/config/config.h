// The instance configuration: settings and wrapped keys of one box, kept in
// "config.yaml" at the top of its data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::config {

inline constexpr std::string_view kFileName = "config.yaml";

// Fields in file order. Optional ones are left out of the file when they
// hold their zero value; the name, the port and the three key fields are
// always written.
struct Config {
  std::string Name;
  int64_t ListenPort = 0;
  std::string SyncFolder;          // absolute path; empty: no sync folder
  int64_t Replicas = 0;            // peer replicas per chunk
  std::string ProvideFolder;       // absolute path of the provider store (command line)
  int64_t ProvideCapacityBytes = 0;
  bool ProvideEnabled = false;     // provider role switched on from the web UI
  int64_t CacheRetentionDays = 0;  // 0: the default
  std::string CenterURL;           // empty: no economy layer
  Bytes LocalSalt;                 // 16-byte scrypt salt
  Bytes WrappedMasterKey;          // 60 bytes
  Bytes WrappedSigningKey;         // 92 bytes, or empty

  bool operator==(const Config&) const = default;
};

// True when the configuration file in `dataDir` can be looked up.
bool Exists(const std::filesystem::path& dataDir);

// Reads "config.yaml" from `dataDir`. Errors: "read config: ..." when the
// file cannot be read, "parse config: ..." when it is not valid YAML or a
// value has the wrong type. Keys the record does not have are ignored.
util::Result<Config> Load(const std::filesystem::path& dataDir);

// Writes the record to "config.yaml" in `dataDir` (created 0700 when
// missing), replacing the file atomically with mode 0600. Errors:
// "marshal config: ...", "create instance dir: ...", "write config: ...".
util::Status Save(const Config& cfg, const std::filesystem::path& dataDir);

// The file's text for a record, and the record for a text.
util::Result<std::string> Marshal(const Config& cfg);
util::Result<Config> Unmarshal(std::string_view text);

}  // namespace lodestash::config
