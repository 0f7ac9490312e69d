// The status of each stored file as the box's status answer shows it, and
// the snapshot of a running upload, with their JSON forms (members in the
// order declared; only the three pending members of FileStatus are ever
// left out, when zero or empty).
#pragma once

#include <cstdint>
#include <string>

#include "util/json.h"

namespace lodestash::client {

struct FileStatus {
  std::string Path;
  int64_t Size = 0;
  int64_t Chunks = 0;
  int64_t ReplicasTarget = 0;  // replicas + 1 (the official replica)
  int64_t MinReplicas = 0;     // OfficialReplicas + P2PReplicas
  bool FullyReplicated = false;
  int64_t P2PReplicas = 0;  // fewest p2p holders of any chunk, capped at replicas
  int64_t P2PTarget = 0;
  int64_t OfficialReplicas = 0;  // fewest official holders of any chunk, capped at 1
  int64_t OfficialTarget = 0;
  bool Local = false;  // every chunk is in the local cache
  bool NoCapacityAvailable = false;
  bool InsufficientBalance = false;
  bool Downloading = false;
  int64_t DownloadedChunks = 0;
  int64_t DownloadTotalChunks = 0;
  std::string PendingOp;           // "deleting" or "uploading"; omitted when empty
  int64_t PendingDoneChunks = 0;   // omitted when 0
  int64_t PendingTotalChunks = 0;  // omitted when 0

  bool operator==(const FileStatus&) const = default;
};

struct UploadProgress {
  std::string Path;
  std::string Phase;
  int64_t DoneChunks = 0;
  int64_t TotalChunks = 0;
  int64_t OfficialAvailable = 0;
  int64_t OfficialTarget = 0;
  int64_t P2PAvailable = 0;
  int64_t P2PTarget = 0;
  std::string CurrentPeerID;  // base58
  std::string CurrentPeerTier;

  bool operator==(const UploadProgress&) const = default;
};

void WriteFileStatus(util::json::Writer& w, const FileStatus& s);
std::string EncodeFileStatus(const FileStatus& s);
void WriteUploadProgress(util::json::Writer& w, const UploadProgress& p);
std::string EncodeUploadProgress(const UploadProgress& p);

}  // namespace lodestash::client
