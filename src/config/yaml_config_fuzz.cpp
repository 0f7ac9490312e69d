// Fuzz target: the YAML reader and writer, and the instance configuration
// file built on them. The input is read as a configuration file and as a
// generic mapping; its bytes are also written as every text field of a
// configuration.
//
// Checked besides not crashing: a configuration that loads and writes back
// out loads again equal; a configuration whose text fields hold the input
// (when it is valid UTF-8) either fails to write with an error or reads
// back equal, so a name or folder can never turn into another value.
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "util/utf8.h"
#include "util/yaml.h"

namespace {

using namespace lodestash;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkRoundTrip(const config::Config& cfg) {
  auto text = config::Marshal(cfg);
  if (!text) return;
  auto back = config::Unmarshal(*text);
  check(back.ok() && *back == cfg);
}

void readMembers(const yaml::Node& map) {
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    (void)yaml::GetString(map, key);
    (void)yaml::GetInt(map, key);
    (void)yaml::GetUint(map, key);
    (void)yaml::GetDouble(map, key);
    (void)yaml::GetBool(map, key);
    (void)yaml::GetBytes(map, key);
    (void)yaml::GetStringList(map, key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  if (auto cfg = config::Unmarshal(s)) checkRoundTrip(*cfg);
  if (auto map = yaml::LoadMap(s)) readMembers(*map);

  if (util::ValidUTF8(s)) {
    config::Config cfg;
    cfg.Name = cfg.SyncFolder = cfg.ProvideFolder = cfg.CenterURL = std::string(s);
    cfg.LocalSalt.assign(data, data + size);
    checkRoundTrip(cfg);

    yaml::MapWriter w;
    std::vector<std::string> list{std::string(s), "", std::string(s)};
    w.StringList("list", list);
    if (auto doc = w.Finish()) {
      auto map = yaml::LoadMap(*doc);
      check(map.ok());
      auto got = yaml::GetStringList(*map, "list");
      check(got.ok() && *got == list);
    }
  }
  return 0;
}
