// StatusBoard: the status of each stored file as the box shows it: replica
// counts against the targets (from the Uploader's replication state and
// marks), whether every chunk is in the local cache, a running download
// (Reader), and the pending work merged in: deletions and refused sync files
// (Upkeep) and running uploads (Uploader).
//
// Holds no state of its own; thread-safe as the components it reads are.
// The core and the components must outlive it.
#pragma once

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/client_core.h"
#include "client/manifest.h"
#include "client/reader.h"
#include "client/status.h"
#include "client/uploader.h"
#include "client/upkeep.h"
#include "util/error.h"

namespace lodestash::client {

class StatusBoard {
 public:
  StatusBoard(clientCore& core, const Uploader& uploader, const Reader& reader,
              const Upkeep& upkeep);
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // One file's status. `cached`, when given, holds the names in the local
  // cache (one listing for many files); without it each chunk is looked up.
  FileStatus fileStatus(const FileManifest& man) const;
  FileStatus fileStatus(const FileManifest& man,
                        const std::unordered_set<std::string>* cached) const;
  // One status per readable manifest (listing order), with deletions, files
  // waiting to sync and running uploads merged in. Error: the listing's.
  util::Result<std::vector<FileStatus>> Statuses();

 private:
  // Merges the pending sync files into a status list.
  void mergeSyncPending(std::vector<FileStatus>& out, std::map<std::string, size_t>& at) const;

  clientCore& core_;
  const Uploader& uploader_;
  const Reader& reader_;
  const Upkeep& upkeep_;
};

}  // namespace lodestash::client
