/*
 * Converts file manifests to JSON text and back, and derives a manifest's file name from a path.
 */
#include "client/manifest.h"

#include "crypto/cryptostore.h"
#include "util/bytes.h"

namespace lodestash::client {

namespace json = util::json;

void WriteManifest(json::Writer& w, const FileManifest& m) {
  w.BeginObject();
  w.Key("path").String(m.Path);
  w.Key("size").Int(m.Size);
  w.Key("mod_time").Int(m.ModTime);
  w.Key("chunk_hashes").StringListOrNull(m.ChunkHashes);
  w.EndObject();
}

std::string EncodeManifest(const FileManifest& m) {
  // Each hash takes 67 bytes: 64 hex digits, two quotes and a comma.
  json::Writer w(96 + m.Path.size() + m.ChunkHashes.size() * 67);
  WriteManifest(w, m);
  return w.Take();
}

util::Result<FileManifest> ManifestFromValue(const json::Value& v) {
  // A JSON null passes here and reaches the field getters; arrays, strings and numbers are
  // refused.
  if (!v.is_null() && !v.is_object()) return util::Error::New("json: manifest is not an object");
  FileManifest m;
  LS_TRY(m.Path, json::GetString(v, "path"));
  LS_TRY(m.Size, json::GetInt(v, "size"));
  LS_TRY(m.ModTime, json::GetInt(v, "mod_time"));
  LS_TRY(m.ChunkHashes, json::GetStringList(v, "chunk_hashes"));
  return m;
}

util::Result<FileManifest> DecodeManifest(std::string_view text) {
  LS_TRY(json::Value v, json::Parse(text));
  return ManifestFromValue(v);
}

// Hashing keeps the path's slashes out of the name, and equal paths get equal names.
std::string ManifestFileName(std::string_view path) {
  return crypto::ContentHash(AsBytes(path)) + ".json";
}

}  // namespace lodestash::client
