#include "provider/rootindex_store.h"

#include <cerrno>

#include "util/atomic_file.h"
#include "util/json.h"

namespace lodestash::provider {

namespace json = util::json;

std::optional<storedRootIndex> rootIndexStore::get(const std::string& keyHex) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(keyHex);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

util::Status rootIndexStore::put(const std::string& keyHex, storedRootIndex rec) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(keyHex);
  if (it != entries_.end() && it->second.Sequence >= rec.Sequence) return ErrSequenceNotNewer;
  entries_[keyHex] = std::move(rec);
  return saveLocked();
}

util::Status rootIndexStore::saveLocked() {
  size_t size = 64;
  for (const auto& [key, rec] : entries_) size += key.size() + 96 + (rec.Payload.size() + rec.Signature.size()) * 4 / 3;
  json::Writer w(size);
  w.BeginObject();
  for (const auto& [key, rec] : entries_) {
    w.Key(key)
        .BeginObject()
        .Key("sequence").Uint(rec.Sequence)
        .Key("payload").Base64OrNull(rec.Payload)
        .Key("signature").Base64OrNull(rec.Signature)
        .EndObject();
  }
  w.EndObject();
  return util::WriteFileAtomic(path_, w.Take());
}

util::Result<std::map<std::string, storedRootIndex>> loadRootIndexes(
    const std::filesystem::path& path) {
  std::map<std::string, storedRootIndex> entries;
  auto data = util::ReadFile(path);
  if (!data) {
    if (util::IsErrno(data.error(), ENOENT)) return entries;
    return data.error();
  }
  LS_TRY(json::Value v, json::Parse(*data));
  if (v.is_null()) return entries;
  if (!v.is_object()) return util::Error::New("json: root index records are not an object");
  for (const auto& [key, item] : v.items()) {
    if (item.is_null()) continue;
    if (!item.is_object()) return util::Errorf("json: root index record {} is not an object", key);
    storedRootIndex rec;
    LS_TRY(rec.Sequence, json::GetUint(item, "sequence"));
    LS_TRY(rec.Payload, json::GetBase64(item, "payload"));
    LS_TRY(rec.Signature, json::GetBase64(item, "signature"));
    entries[key] = std::move(rec);
  }
  return entries;
}

}  // namespace lodestash::provider
