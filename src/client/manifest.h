// FileManifest: the record of one stored file (its path, plaintext size,
// modification time and the content hashes of its encrypted chunks, in file
// order), and its JSON form:
//
//   {"path":"docs/a.txt","size":2097153,"mod_time":1700000000,
//    "chunk_hashes":["<64 hex>",...]}          (null for an empty file)
//
// On disk a manifest is that JSON encrypted as one blob under the master key
// (manifest_store.h); the root index payload is a JSON array of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace lodestash::client {

struct FileManifest {
  std::string Path;
  int64_t Size = 0;
  int64_t ModTime = 0;  // Unix seconds
  std::vector<std::string> ChunkHashes;

  bool operator==(const FileManifest&) const = default;
};

// The JSON text of a manifest, members in the order above.
std::string EncodeManifest(const FileManifest& m);
// Appends the manifest as one JSON value to `w` (for lists of manifests).
void WriteManifest(util::json::Writer& w, const FileManifest& m);

// Reads a JSON object into a manifest: missing or null members give zero
// values, unknown members are ignored. Errors: the parser's text for broken
// JSON, a type error naming the member, or "json: manifest is not an object".
util::Result<FileManifest> DecodeManifest(std::string_view text);
util::Result<FileManifest> ManifestFromValue(const util::json::Value& v);

// The manifest file name of a path: lowercase hex SHA-256 of the path's bytes
// followed by ".json".
std::string ManifestFileName(std::string_view path);

}  // namespace lodestash::client
