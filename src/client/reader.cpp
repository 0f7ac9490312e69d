// Building the reader, its cache retention setting and its table of running
// downloads.
#include "client/reader.h"

#include <algorithm>

namespace lodestash::client {

Reader::Reader(clientCore& core, const replicationState& repl, peerExchanges& exchanges,
               int64_t cacheRetentionDays)
    : core_(core), repl_(repl), exchanges_(exchanges) {
  SetCacheRetention(cacheRetentionDays);
}

void Reader::SetCacheRetention(int64_t days) {
  // Saturates: days past the century cap would overflow the nanosecond count
  // (and a cutoff in the future would evict every cached chunk).
  if (days <= 0) days = kDefaultCacheRetentionDays;
  days = std::min(days, kMaxCacheRetentionDays);
  cacheRetention_.store(
      std::chrono::duration_cast<util::Duration>(std::chrono::seconds(days * 86400)).count());
}

void Reader::startDownload(const std::string& rel, int64_t totalChunks) {
  auto d = std::make_shared<downloadProgress>();
  d->total = totalChunks;
  std::lock_guard lock(downloadMu_);
  downloads_[rel] = d;
}

void Reader::advanceDownload(const std::string& rel) {
  std::shared_ptr<downloadProgress> d;
  {
    std::lock_guard lock(downloadMu_);
    auto it = downloads_.find(rel);
    if (it == downloads_.end()) return;
    d = it->second;
  }
  d->fetched.fetch_add(1);
}

void Reader::finishDownload(const std::string& rel) {
  std::lock_guard lock(downloadMu_);
  downloads_.erase(rel);
}

Reader::downloadState Reader::downloadProgressFor(const std::string& rel) const {
  std::lock_guard lock(downloadMu_);
  auto it = downloads_.find(rel);
  if (it == downloads_.end()) return {};
  return {it->second->fetched.load(), it->second->total, true};
}

}  // namespace lodestash::client
