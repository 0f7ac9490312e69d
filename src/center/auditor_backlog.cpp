/*
 * Keeps the outstanding repairs in a vector, in the order added, and mirrors it to a JSON file.
 * Load must come before the first change, because each change rewrites the whole file from memory.
 * Add, Attempted and Remove alter the vector first and then call save, so a failed save leaves the
 * change in memory. Next ranks by the counts that Attempted raises.
 */
#include "center/auditor_backlog.h"

#include <algorithm>
#include <cerrno>

#include "util/atomic_file.h"
#include "util/json.h"

namespace lodestash::center {

util::Status RepairBacklog::Load() {
  entries_.clear();
  if (path_.empty()) return util::Ok();
  auto text = util::ReadFile(path_, kMaxFileBytes);
  if (!text) {
    if (util::IsErrno(text.error(), ENOENT)) return util::Ok();
    return util::Error::Wrap(text.error(), "read repair backlog");
  }
  // The lambda gives every LS_TRY failure one exit, so the wrapping below happens once. Entries
  // collect in a local vector and reach entries_ only when the whole document parsed.
  auto parse = [&]() -> util::Status {
    LS_TRY(json::Value doc, json::Parse(*text));
    if (!doc.is_object()) return util::Error::New("not a JSON object");
    auto it = doc.find("repairs");
    if (it == doc.end() || it->is_null()) return util::Ok();
    if (!it->is_array()) return json::TypeError(it->type_name(), "repairs", "array");
    std::vector<Entry> out;
    for (const json::Value& v : *it) {
      if (out.size() >= kMaxEntries) break;
      if (!v.is_object()) return util::Error::New("repair entry is not an object");
      Entry e;
      LS_TRY(e.lease_id, json::GetString(v, "lease_id"));
      LS_TRY(std::string since, json::GetString(v, "since"));
      LS_TRY(e.attempts, json::GetInt(v, "attempts"));
      LS_TRY(e.since, ParseLedgerTime(since));
      bool dup = std::any_of(out.begin(), out.end(),
                             [&](const Entry& o) { return o.lease_id == e.lease_id; });
      // The first entry of a lease wins. The fields were parsed before this test, so a malformed
      // duplicate still fails the whole load.
      if (e.lease_id.empty() || dup) continue;
      out.push_back(std::move(e));
    }
    entries_ = std::move(out);
    return util::Ok();
  };
  if (auto st = parse(); !st) {
    entries_.clear();
    return util::Error::Wrap(st.error(), "parse repair backlog");
  }
  return util::Ok();
}

util::Status RepairBacklog::Add(const std::string& leaseID, Time since) {
  // Tested before the capacity, so adding a known lease succeeds even when the backlog is full,
  // and its since and attempts stay as they were.
  if (Contains(leaseID)) return util::Ok();
  if (entries_.size() >= kMaxEntries) return ErrRepairBacklogFull;
  entries_.push_back(Entry{leaseID, since, 0});
  return save();
}

util::Status RepairBacklog::Attempted(const std::string& leaseID) {
  for (Entry& e : entries_) {
    if (e.lease_id == leaseID) {
      ++e.attempts;
      return save();
    }
  }
  return util::Ok();
}

util::Status RepairBacklog::Remove(const std::string& leaseID) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.lease_id == leaseID; });
  if (it == entries_.end()) return util::Ok();
  entries_.erase(it);
  return save();
}

bool RepairBacklog::Contains(const std::string& leaseID) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.lease_id == leaseID; });
}

std::vector<RepairBacklog::Entry> RepairBacklog::Next(size_t n) const {
  std::vector<Entry> out = entries_;
  // Stability keeps the order added among equal counts: attempts 2, 0, 1, 0 with n = 3 yield the
  // second, fourth and third entries.
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.attempts < b.attempts; });
  if (out.size() > n) out.resize(n);
  return out;
}

util::Status RepairBacklog::save() const {
  // Without a path, changes succeed in memory alone.
  if (path_.empty()) return util::Ok();
  json::Writer w(64 + entries_.size() * 96);
  w.BeginObject().Key("repairs").BeginArray();
  for (const Entry& e : entries_) {
    w.BeginObject()
        .Key("lease_id")
        .String(e.lease_id)
        .Key("since")
        .String(FormatLedgerTime(e.since))
        .Key("attempts")
        .Int(e.attempts)
        .EndObject();
  }
  w.EndArray().EndObject();
  std::string text = w.Take();
  text.push_back('\n');
  if (auto st = util::WriteFileAtomic(path_, text); !st) {
    return util::Error::Wrap(st.error(), "save repair backlog");
  }
  return util::Ok();
}

}  // namespace lodestash::center
