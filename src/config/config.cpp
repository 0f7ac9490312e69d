/*
 * Converts a Config to YAML text and back, and keeps that text in one file under the data folder.
 * Save goes through Marshal before it writes, and Load passes what it read to Unmarshal; both wrap
 * an error with the step that failed. The two directions are tied together only by their literal
 * key names, so a key added or renamed in one has to change in the other as well.
 */
#include "config/config.h"

#include <sys/stat.h>

#include "util/atomic_file.h"
#include "util/yaml.h"

namespace lodestash::config {

// True means only that something of that name can be reached, so Load may still fail afterwards.
// Every stat error gives false, not just a missing file.
bool Exists(const std::filesystem::path& dataDir) {
  struct stat st{};
  return ::stat((dataDir / kFileName).c_str(), &st) == 0;
}

// Optional fields at their empty, zero or false value are left out, so the file does not tell an
// explicit 0 from an unset field: CacheRetentionDays 0 writes no key, 7 writes one. The name, the
// port and the three key fields are written whatever they hold.
util::Result<std::string> Marshal(const Config& cfg) {
  util::yaml::MapWriter w;
  w.String("name", cfg.Name).Int("listen_port", cfg.ListenPort);
  if (!cfg.SyncFolder.empty()) w.String("sync_folder", cfg.SyncFolder);
  if (cfg.Replicas != 0) w.Int("replicas", cfg.Replicas);
  if (!cfg.ProvideFolder.empty()) w.String("provide_folder", cfg.ProvideFolder);
  if (cfg.ProvideCapacityBytes != 0) w.Int("provide_capacity_bytes", cfg.ProvideCapacityBytes);
  if (cfg.ProvideEnabled) w.Bool("provide_enabled", true);
  if (cfg.CacheRetentionDays != 0) w.Int("cache_retention_days", cfg.CacheRetentionDays);
  if (!cfg.CenterURL.empty()) w.String("center_url", cfg.CenterURL);
  w.Bytes("local_salt", cfg.LocalSalt)
      .Bytes("wrapped_master_key", cfg.WrappedMasterKey)
      .Bytes("wrapped_signing_key", cfg.WrappedSigningKey);
  return w.Finish();
}

util::Result<Config> Unmarshal(std::string_view text) {
  namespace y = util::yaml;
  // The first failing step returns its error at once, so a partly filled Config never reaches the
  // caller.
  LS_TRY(y::Node map, y::LoadMap(text));
  Config c;
  LS_TRY(c.Name, y::GetString(map, "name"));
  LS_TRY(c.ListenPort, y::GetInt(map, "listen_port"));
  LS_TRY(c.SyncFolder, y::GetString(map, "sync_folder"));
  LS_TRY(c.Replicas, y::GetInt(map, "replicas"));
  LS_TRY(c.ProvideFolder, y::GetString(map, "provide_folder"));
  LS_TRY(c.ProvideCapacityBytes, y::GetInt(map, "provide_capacity_bytes"));
  LS_TRY(c.ProvideEnabled, y::GetBool(map, "provide_enabled"));
  LS_TRY(c.CacheRetentionDays, y::GetInt(map, "cache_retention_days"));
  LS_TRY(c.CenterURL, y::GetString(map, "center_url"));
  LS_TRY(c.LocalSalt, y::GetBytes(map, "local_salt"));
  LS_TRY(c.WrappedMasterKey, y::GetBytes(map, "wrapped_master_key"));
  LS_TRY(c.WrappedSigningKey, y::GetBytes(map, "wrapped_signing_key"));
  return c;
}

util::Result<Config> Load(const std::filesystem::path& dataDir) {
  auto text = util::ReadFile(dataDir / kFileName);
  if (!text) return util::Error::Wrap(text.error(), "read config");
  auto cfg = Unmarshal(*text);
  if (!cfg) return util::Error::Wrap(cfg.error(), "parse config");
  return cfg;
}

util::Status Save(const Config& cfg, const std::filesystem::path& dataDir) {
  // The text is built before the disk is touched, so a marshal error leaves the existing file as
  // it was.
  auto text = Marshal(cfg);
  if (!text) return util::Error::Wrap(text.error(), "marshal config");
  if (auto st = util::MakeDirs(dataDir, 0700); !st) {
    return util::Error::Wrap(st.error(), "create instance dir");
  }
  // The file holds the only copy of the wrapped keys: replace it atomically so
  // that a crash leaves the old or the new file, never a torn one.
  if (auto st = util::WriteFileAtomic(dataDir / kFileName, *text, 0600); !st) {
    return util::Error::Wrap(st.error(), "write config");
  }
  return util::Ok();
}

}  // namespace lodestash::config
