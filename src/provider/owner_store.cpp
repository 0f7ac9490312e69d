/*
 * Maps block hashes to the peer that first claimed them, in memory under mu_, and writes changes
 * as JSON lines through the journal. Claims and removals change the map and append under one hold
 * of the lock, then flush after releasing it. Loading parses the table and applies the journal
 * lines on top, in the same set and del forms. Compaction calls back into snapshot(), which takes
 * mu_ itself, so it must not be called with that lock held.
 */
#include "provider/owner_store.h"

#include <cerrno>

#include "util/json.h"

namespace lodestash::provider {

namespace json = util::json;

namespace {

std::string encodeTable(const std::map<std::string, std::string>& owners) {
  json::Writer w(64 + owners.size() * 110);
  w.BeginObject();
  for (const auto& [hash, owner] : owners) w.Key(hash).String(owner);
  w.EndObject();
  return w.Take();
}

// Empty text and a JSON null both count as an empty table, and an entry whose owner is null is
// dropped; any other non-string owner fails the whole load.
util::Status parseTable(std::string_view text, std::map<std::string, std::string>& owners) {
  if (text.empty()) return util::Ok();  // no file yet
  LS_TRY(json::Value v, json::Parse(text));
  if (v.is_null()) return util::Ok();
  if (!v.is_object()) return util::Error::New("json: owner records are not an object");
  for (const auto& [hash, owner] : v.items()) {
    if (owner.is_null()) continue;
    if (!owner.is_string()) return util::Errorf("json: owner of {} is not a string", hash);
    owners[hash] = owner.get<std::string>();
  }
  return util::Ok();
}

// Applies one journal line; a line that does not parse (cut short by a
// crash) changes nothing.
void applyLine(std::string_view line, std::map<std::string, std::string>& owners) {
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return;
  auto set = json::GetString(*v, "set");
  auto owner = json::GetString(*v, "owner");
  auto del = json::GetString(*v, "del");
  // Setting overwrites and erasing an absent hash does nothing, so lines already folded into the
  // table can be replayed: set A, del, set B ends at B whatever the table held.
  if (set && owner && !set->empty() && !owner->empty()) {
    owners[*set] = *owner;
  } else if (del && !del->empty()) {
    owners.erase(*del);
  }
}

}  // namespace

util::Result<std::map<std::string, std::string>> loadOwners(const std::filesystem::path& path) {
  std::map<std::string, std::string> owners;
  LS_TRY_STATUS(journaledTable::Load(
      path, [&](std::string_view text) { return parseTable(text, owners); },
      [&](std::string_view line) { applyLine(line, owners); }));
  return owners;
}

ownerStore::ownerStore(std::filesystem::path path, std::map<std::string, std::string> owners,
                       util::Log log, size_t minCompactLines)
    : path_(std::move(path)), owners_(std::move(owners)) {
  journal_ = std::make_unique<journaledTable>(
      path_, [this] { return snapshot(); }, std::move(log), minCompactLines);
}

util::Result<std::unique_ptr<ownerStore>> ownerStore::Open(const std::filesystem::path& path,
                                                           util::Log log, bool fresh,
                                                           size_t minCompactLines) {
  std::map<std::string, std::string> owners;
  if (!fresh) {
    LS_TRY(owners, loadOwners(path));
  }
  // Encoded before owners is moved into the store. With fresh set this is {}, and Start removes
  // the old journals, so their records do not come back.
  std::string text = encodeTable(owners);
  std::unique_ptr<ownerStore> s(
      new ownerStore(path, std::move(owners), std::move(log), minCompactLines));
  LS_TRY_STATUS(s->journal_->Start(text));
  return s;
}

util::Result<std::string> ownerStore::snapshot() {
  std::map<std::string, std::string> copy;
  {
    std::lock_guard lock(mu_);
    // Rotation and copy share one hold of mu_, so no change can fall between them: it is in the
    // copy or goes to the new journal. Encoding waits until the lock is released.
    LS_TRY_STATUS(journal_->RotateLocked());
    copy = owners_;
  }
  return encodeTable(copy);
}

std::optional<std::string> ownerStore::get(const std::string& hash) const {
  std::lock_guard lock(mu_);
  auto it = owners_.find(hash);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

util::Result<std::string> ownerStore::claim(const std::string& hash, const std::string& peerID) {
  {
    std::lock_guard lock(mu_);
    auto it = owners_.find(hash);
    if (it != owners_.end()) return it->second;
    json::Writer w(hash.size() + peerID.size() + 32);
    w.BeginObject().Key("set").String(hash).Key("owner").String(peerID).EndObject();
    owners_.emplace(hash, peerID);
    // The size passed already counts the new entry. A failed append takes it out again before mu_
    // is released, so no other call sees it.
    if (auto st = journal_->AppendLocked(w.str(), owners_.size()); !st) {
      owners_.erase(hash);
      return st.error();
    }
  }
  LS_TRY_STATUS(journal_->Sync());
  return peerID;
}

util::Status ownerStore::del(const std::string& hash) {
  {
    std::lock_guard lock(mu_);
    auto it = owners_.find(hash);
    if (it == owners_.end()) return util::Ok();
    json::Writer w(hash.size() + 16);
    w.BeginObject().Key("del").String(hash).EndObject();
    // Removed from memory even when the line cannot be written: a block
    // that is gone must not keep an owner in this run.
    owners_.erase(it);
    LS_TRY_STATUS(journal_->AppendLocked(w.str(), owners_.size()));
  }
  return journal_->Sync();
}

size_t ownerStore::size() const {
  std::lock_guard lock(mu_);
  return owners_.size();
}

std::filesystem::path OwnersPathFor(const std::filesystem::path& storeDir) {
  // "store/x/../provided/" becomes "store/provided.owners.json"; the size check below keeps a lone
  // "/" as it is.
  std::string dir = storeDir.lexically_normal().string();
  // "provided/" cleans to "provided/": drop the trailing separator so the
  // file lands beside the folder, not inside it.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + ".owners.json";
}

}  // namespace lodestash::provider
