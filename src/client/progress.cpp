/*
 * Workers overwrite or bump fields of an upload's record while status readers copy them out, with
 * one mutex per record; the deleting set guards its paths the same way.
 */
#include "client/progress.h"

namespace lodestash::client {

void uploadProgress::setPhase(std::string_view phase) {
  std::lock_guard lock(mu_);
  phase_ = phase;
}

void uploadProgress::setCandidateCounts(int64_t offAvail, int64_t offTarget, int64_t p2pAvail,
                                        int64_t p2pTarget) {
  // One lock covers all four, so a snapshot never mixes the counts of two calls.
  std::lock_guard lock(mu_);
  offAvail_ = offAvail;
  offTarget_ = offTarget;
  p2pAvail_ = p2pAvail;
  p2pTarget_ = p2pTarget;
}

void uploadProgress::setTotalChunks(int64_t n) {
  std::lock_guard lock(mu_);
  totalChunks_ = n;
}

void uploadProgress::advanceChunk() {
  std::lock_guard lock(mu_);
  ++doneChunks_;
}

void uploadProgress::setCurrentPeer(std::string peerID, std::string_view tier) {
  std::lock_guard lock(mu_);
  currentPeerID_ = std::move(peerID);
  currentPeerTier_ = tier;
}

std::string uploadProgress::phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

UploadProgress uploadProgress::snapshot(const std::string& rel) const {
  std::lock_guard lock(mu_);
  // Values are matched by position: two of the six neighbouring counts swapped here would still
  // compile.
  return UploadProgress{rel,        phase_,    doneChunks_, totalChunks_,   offAvail_,
                        offTarget_, p2pAvail_, p2pTarget_,  currentPeerID_, currentPeerTier_};
}

void deletingSet::start(const std::string& path) {
  std::lock_guard lock(mu_);
  // Paths are not counted: after two starts of one path, a single finish makes has() false.
  paths_.insert(path);
}

void deletingSet::finish(const std::string& path) {
  std::lock_guard lock(mu_);
  paths_.erase(path);
}

bool deletingSet::has(const std::string& path) const {
  std::lock_guard lock(mu_);
  return paths_.count(path) > 0;
}

}  // namespace lodestash::client
