#include "provider/owner_store.h"

#include <cerrno>

#include "util/atomic_file.h"
#include "util/json.h"

namespace lodestash::provider {

namespace json = util::json;

std::optional<std::string> ownerStore::get(const std::string& hash) const {
  std::lock_guard lock(mu_);
  auto it = owners_.find(hash);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

util::Status ownerStore::set(const std::string& hash, const std::string& peerID) {
  std::lock_guard lock(mu_);
  owners_[hash] = peerID;
  return saveLocked();
}

util::Status ownerStore::del(const std::string& hash) {
  std::lock_guard lock(mu_);
  owners_.erase(hash);
  return saveLocked();
}

util::Status ownerStore::saveLocked() {
  json::Writer w;
  w.BeginObject();
  for (const auto& [hash, owner] : owners_) w.Key(hash).String(owner);
  w.EndObject();
  return util::WriteFileAtomic(path_, w.Take());
}

std::filesystem::path OwnersPathFor(const std::filesystem::path& storeDir) {
  std::string dir = storeDir.lexically_normal().string();
  // "provided/" cleans to "provided/": drop the trailing separator so the
  // file lands beside the folder, not inside it.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + ".owners.json";
}

util::Result<std::map<std::string, std::string>> loadOwners(const std::filesystem::path& path) {
  std::map<std::string, std::string> owners;
  auto data = util::ReadFile(path);
  if (!data) {
    if (util::IsErrno(data.error(), ENOENT)) return owners;
    return data.error();
  }
  LS_TRY(json::Value v, json::Parse(*data));
  if (v.is_null()) return owners;
  if (!v.is_object()) return util::Error::New("json: owner records are not an object");
  for (const auto& [hash, owner] : v.items()) {
    if (owner.is_null()) continue;
    if (!owner.is_string()) return util::Errorf("json: owner of {} is not a string", hash);
    owners[hash] = owner.get<std::string>();
  }
  return owners;
}

}  // namespace lodestash::provider
