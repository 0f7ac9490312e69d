// The manifest directory: one encrypted manifest per stored file, named by
// the hash of its path (manifest.h). Saves write "<name>.tmp" (0600), flush
// it and rename it over the final name, so a reader never sees half a file.
//
// Listing keeps the decrypted manifests of the files it has read, keyed by
// each file's identity (device, inode, size, modification and change times
// in nanoseconds, taken from the open file it reads). Any save, rename or
// in-place write of a manifest file changes that identity, so the next
// listing, which stats every file, reads the file again: the listing always
// answers what the files hold now, without opening and decrypting every file
// on every call. The cache holds at
// most kMaxCachedHashes chunk hashes in all; manifests past that bound are
// read from disk each time.
//
// Thread-safe: saves are serialised (two saves of one path would otherwise
// share the temporary file), listings and loads run in parallel.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/manifest.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace lodestash::client {

// The largest manifest file read. A manifest is also part of the root index,
// whose messages are bounded by the same figure, so no manifest the box can
// publish is larger.
inline constexpr size_t kMaxManifestFileBytes = size_t{256} << 20;
// Chunk hashes the listing cache holds over all its manifests (about 100 MiB
// of memory at most).
inline constexpr size_t kMaxCachedHashes = size_t{1} << 20;

using ManifestPtr = std::shared_ptr<const FileManifest>;

class manifestStore {
 public:
  // `key` is the 32-byte master key. The directory is not created here: Save
  // makes it (0700) when missing, and List answers an empty list until then.
  manifestStore(std::filesystem::path dir, Bytes key, util::Log log);

  const std::filesystem::path& Dir() const { return dir_; }
  // Dir() / ManifestFileName(rel).
  std::filesystem::path PathFor(std::string_view rel) const;

  // Reads, decrypts and parses the manifest of `rel`. Errors: the read error
  // (a missing file keeps ENOENT), "decrypt manifest: %w" (another master key
  // or a damaged file), or the JSON error.
  util::Result<FileManifest> Load(std::string_view rel) const;

  // Encrypts the manifest ("encrypt manifest: %w") and replaces its file,
  // making the directory first when it is missing.
  util::Status Save(const FileManifest& man);

  // Removes the manifest file of `rel`; the error keeps the system's reason.
  util::Status Remove(std::string_view rel);

  // Every readable manifest in ascending order of file names. Directories and
  // names ending in ".tmp" are skipped; so are files that cannot be read or
  // parsed (silently) and files that fail to decrypt (logged "client: skip
  // unreadable manifest %s: %v"). A missing directory is an empty list; any
  // other listing error is returned.
  util::Result<std::vector<ManifestPtr>> List();

  // Manifests held by the listing cache (tests).
  size_t CachedForTest() const;

 private:
  struct fileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const fileIdentity&) const = default;
  };
  struct cached {
    fileIdentity id;
    ManifestPtr man;
  };
  // Reads one listed file of the open folder: nullptr when it is skipped.
  ManifestPtr readListed(int dirFd, const std::string& name, std::map<std::string, cached>& fresh);

  const std::filesystem::path dir_;
  const Bytes key_;
  const util::Log log_;

  std::mutex saveMu_;  // serialises Save and Remove

  mutable std::mutex cacheMu_;
  std::map<std::string, cached> cache_ GUARDED_BY(cacheMu_);  // file name -> manifest
  size_t cachedHashes_ GUARDED_BY(cacheMu_) = 0;
};

}  // namespace lodestash::client
