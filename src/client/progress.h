// In-memory records of running work: the progress of a web-UI upload, of a
// download, and the set of paths being deleted. Each is safe to use from
// several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "client/status.h"
#include "util/thread_annotations.h"

namespace lodestash::client {

// The phases an upload passes, in order ("checking_capacity" only when its
// size is known).
inline constexpr std::string_view kPhaseCheckingBalance = "checking_balance";
inline constexpr std::string_view kPhaseCheckingCandidates = "checking_candidates";
inline constexpr std::string_view kPhaseCheckingCapacity = "checking_capacity";
inline constexpr std::string_view kPhaseUploading = "uploading";

// One running upload. The setters are called through pointers that may be
// null (uploads of the sync folder have no record); the free functions below
// make such calls no-ops.
class uploadProgress {
 public:
  void setPhase(std::string_view phase);
  void setCandidateCounts(int64_t offAvail, int64_t offTarget, int64_t p2pAvail, int64_t p2pTarget);
  void setTotalChunks(int64_t n);
  void advanceChunk();
  void setCurrentPeer(std::string peerID, std::string_view tier);
  std::string phase() const;
  // The record as UploadProgress, Path = rel, under the record's lock.
  UploadProgress snapshot(const std::string& rel) const;

 private:
  mutable std::mutex mu_;
  std::string phase_ GUARDED_BY(mu_){kPhaseCheckingBalance};
  int64_t totalChunks_ GUARDED_BY(mu_) = 0;
  int64_t doneChunks_ GUARDED_BY(mu_) = 0;
  int64_t offAvail_ GUARDED_BY(mu_) = 0;
  int64_t offTarget_ GUARDED_BY(mu_) = 0;
  int64_t p2pAvail_ GUARDED_BY(mu_) = 0;
  int64_t p2pTarget_ GUARDED_BY(mu_) = 0;
  std::string currentPeerID_ GUARDED_BY(mu_);
  std::string currentPeerTier_ GUARDED_BY(mu_);
};

// A download through FetchToWriter: its chunk count and how many arrived.
struct downloadProgress {
  int64_t total = 0;
  std::atomic<int32_t> fetched{0};
};

// Paths whose deletion is running.
class deletingSet {
 public:
  void start(const std::string& path);
  void finish(const std::string& path);
  bool has(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> paths_ GUARDED_BY(mu_);
};

}  // namespace lodestash::client
