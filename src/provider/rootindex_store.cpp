/*
 * Holds the records in an ordered map under mu_ and mirrors them to disk through journal_. Open
 * folds the file and its journals into the map and writes the result back before the store is
 * used. A put checks the bounds, appends a journal line, changes the map and then waits for the
 * disk, while snapshot turns the map into the table text for a compaction. The totals in bytes_
 * and perPeer_ change together with entries_, through addLocked and removeLocked.
 */
#include "provider/rootindex_store.h"

#include <cerrno>

#include "util/json.h"

namespace lodestash::provider {

namespace json = util::json;

namespace {

// Counts decoded bytes, not their base64 form: a 64-character key, a 300-byte payload and a
// 64-byte signature make 428.
uint64_t recordSize(const std::string& keyHex, const storedRootIndex& r) {
  return keyHex.size() + r.Payload.size() + r.Signature.size();
}

// Writes the fields into an object the caller has opened, so the table and the journal lines share
// one form that readRecord takes back.
void writeRecord(json::Writer& w, const storedRootIndex& rec) {
  w.Key("sequence").Uint(rec.Sequence);
  w.Key("payload").Base64OrNull(rec.Payload);
  w.Key("signature").Base64OrNull(rec.Signature);
}

util::Result<storedRootIndex> readRecord(const json::Value& item) {
  storedRootIndex rec;
  LS_TRY(rec.Sequence, json::GetUint(item, "sequence"));
  LS_TRY(rec.Payload, json::GetBase64(item, "payload"));
  LS_TRY(rec.Signature, json::GetBase64(item, "signature"));
  return rec;
}

// Empty text and a JSON null both mean an empty table. Unlike a bad journal line, a malformed
// record here fails the whole load.
util::Status parseTable(std::string_view text, std::map<std::string, storedRootIndex>& out) {
  if (text.empty()) return util::Ok();
  LS_TRY(json::Value v, json::Parse(text));
  if (v.is_null()) return util::Ok();
  if (!v.is_object()) return util::Error::New("json: root index records are not an object");
  for (const auto& [key, item] : v.items()) {
    if (item.is_null()) continue;
    if (!item.is_object()) return util::Errorf("json: root index record {} is not an object", key);
    LS_TRY(out[key], readRecord(item));
  }
  return util::Ok();
}

// One journal line; a line cut short by a crash changes nothing.
void applyLine(std::string_view line, std::map<std::string, storedRootIndex>& out) {
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return;
  auto key = json::GetString(*v, "put");
  if (!key || key->empty()) return;
  auto rec = readRecord(*v);
  // The later line wins without a look at the sequence: put appends only newer records, so
  // replaying the lines in their written order ends at the newest.
  if (rec) out[*key] = std::move(*rec);
}

}  // namespace

util::Result<std::map<std::string, storedRootIndex>> loadRootIndexes(
    const std::filesystem::path& path) {
  std::map<std::string, storedRootIndex> out;
  LS_TRY_STATUS(journaledTable::Load(
      path, [&](std::string_view text) { return parseTable(text, out); },
      [&](std::string_view line) { applyLine(line, out); }));
  return out;
}

rootIndexStore::rootIndexStore(std::filesystem::path path, RootIndexLimits limits, util::Log log)
    : path_(std::move(path)), limits_(limits) {
  // The callback keeps this, so the store must stay at one address; Open hands it out behind a
  // unique_ptr.
  journal_ = std::make_unique<journaledTable>(
      path_, [this] { return snapshot(/*rotate=*/true); }, std::move(log));
}

util::Result<std::unique_ptr<rootIndexStore>> rootIndexStore::Open(
    const std::filesystem::path& path, RootIndexLimits limits, util::Log log, bool fresh) {
  std::map<std::string, storedRootIndex> loaded;
  if (!fresh) {
    LS_TRY(loaded, loadRootIndexes(path));
  }
  std::unique_ptr<rootIndexStore> s(new rootIndexStore(path, limits, std::move(log)));
  {
    std::lock_guard lock(s->mu_);
    for (auto& [key, rec] : loaded) {
      // Measured before the record is moved from on the next line. The limits are not applied
      // here, so a file that exceeds them still loads in full.
      uint64_t size = recordSize(key, rec);
      s->addLocked(key, entry{std::make_shared<const storedRootIndex>(std::move(rec)), "", size});
    }
  }
  // snapshot locks mu_ itself, so the block above has to end first. There is nothing to rotate
  // yet, as the journal starts on the next line.
  LS_TRY(std::string text, s->snapshot(/*rotate=*/false));
  LS_TRY_STATUS(s->journal_->Start(text));
  return s;
}

// Expects the key to be absent: adding over a held record would count its bytes twice, so put
// calls removeLocked first.
void rootIndexStore::addLocked(const std::string& keyHex, entry e) {
  bytes_ += e.size;
  if (!e.peer.empty()) {
    use& u = perPeer_[e.peer];
    u.count += 1;
    u.bytes += e.size;
  }
  entries_[keyHex] = std::move(e);
}

void rootIndexStore::removeLocked(std::map<std::string, entry>::iterator it) {
  const entry& e = it->second;
  bytes_ -= e.size;
  if (!e.peer.empty()) {
    auto u = perPeer_.find(e.peer);
    // A peer's last record takes its whole entry along, so perPeer_ holds only peers that have
    // records here.
    if (u != perPeer_.end() && --u->second.count == 0) {
      perPeer_.erase(u);
    } else if (u != perPeer_.end()) {
      u->second.bytes -= e.size;
    }
  }
  entries_.erase(it);
}

util::Result<std::string> rootIndexStore::snapshot(bool rotate) {
  std::vector<std::pair<std::string, std::shared_ptr<const storedRootIndex>>> copy;
  {
    std::lock_guard lock(mu_);
    // Rotating and copying under one lock splits the puts cleanly: those before it are in the
    // copy, those after it go to the new journal.
    if (rotate) LS_TRY_STATUS(journal_->RotateLocked());
    copy.reserve(entries_.size());
    // Copies only the pointers; the records are immutable, so the slow encoding below runs without
    // blocking puts.
    for (const auto& [key, e] : entries_) copy.emplace_back(key, e.rec);
  }
  size_t size = 64;
  for (const auto& [key, rec] : copy)
    size += key.size() + 96 + (rec->Payload.size() + rec->Signature.size()) * 4 / 3;
  json::Writer w(size);
  w.BeginObject();
  for (const auto& [key, rec] : copy) {
    w.Key(key).BeginObject();
    writeRecord(w, *rec);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::shared_ptr<const storedRootIndex> rootIndexStore::get(const std::string& keyHex) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(keyHex);
  if (it == entries_.end()) return nullptr;
  return it->second.rec;
}

util::Status rootIndexStore::put(const std::string& keyHex, storedRootIndex rec,
                                 const std::string& peer) {
  const uint64_t size = recordSize(keyHex, rec);
  auto shared = std::make_shared<const storedRootIndex>(std::move(rec));
  json::Writer w(size * 4 / 3 + keyHex.size() + 96);
  w.BeginObject().Key("put").String(keyHex);
  writeRecord(w, *shared);
  w.EndObject();
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(keyHex);
    // An equal sequence is refused too: with 7 held, 7 fails and 8 passes.
    if (it != entries_.end() && it->second.rec->Sequence >= shared->Sequence) {
      return ErrSequenceNotNewer;
    }
    // The bounds, with the record this one replaces taken out.
    const bool replacing = it != entries_.end();
    const uint64_t oldSize = replacing ? it->second.size : 0;
    // With total at 100000 and the table full, a replacement stays at 100000 and passes, while a
    // new key makes 100001 and is refused.
    if ((limits_.total && entries_.size() + (replacing ? 0 : 1) > limits_.total) ||
        (limits_.totalBytes && bytes_ - oldSize + size > limits_.totalBytes)) {
      return ErrRootIndexLimit;
    }
    // Worked out on a copy, so a refusal leaves perPeer_ as it was.
    use u;
    if (auto p = perPeer_.find(peer); p != perPeer_.end()) u = p->second;
    // Only the peer's own old record is taken off. At perPeer 4, a peer holding four may renew one
    // of them (3 + 1), but taking over a key stored by another peer makes five and is refused.
    if (replacing && it->second.peer == peer) {
      u.count -= 1;
      u.bytes -= oldSize;
    }
    if ((limits_.perPeer && u.count + 1 > limits_.perPeer) ||
        (limits_.bytesPerPeer && u.bytes + size > limits_.bytesPerPeer)) {
      return ErrRootIndexLimit;
    }
    // Appended before the map changes, so a failed append leaves the table untouched, and under
    // the lock, so lines for a key stand in sequence order.
    LS_TRY_STATUS(journal_->AppendLocked(w.str(), entries_.size() + (replacing ? 0 : 1)));
    if (replacing) removeLocked(it);
    addLocked(keyHex, entry{std::move(shared), peer, size});
  }
  // Waits for the disk outside the lock, so that readers and other puts can go on.
  return journal_->Sync();
}

size_t rootIndexStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

uint64_t rootIndexStore::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace lodestash::provider
