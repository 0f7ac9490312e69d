/*
 * Turns the manifest list into the JSON text of the root index and parses such text back; the form
 * of a single manifest is left to WriteManifest and ManifestFromValue in both directions.
 */
#include "client/root_index_payload.h"

namespace lodestash::client {

std::string EncodeRootIndexPayload(const std::vector<ManifestPtr>& manifests) {
  if (manifests.empty()) return "null";
  size_t guess = 2;
  for (const auto& m : manifests) guess += 96 + m->Path.size() + m->ChunkHashes.size() * 67;
  util::json::Writer w(guess);
  w.BeginArray();
  for (const auto& m : manifests) WriteManifest(w, *m);
  w.EndArray();
  return w.Take();
}

util::Result<std::vector<FileManifest>> DecodeRootIndexPayload(std::string_view text) {
  LS_TRY(util::json::Value v, util::json::Parse(text));
  std::vector<FileManifest> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return util::Error::New("json: root index payload is not a list");
  out.reserve(v.size());
  for (const auto& item : v) {
    // One item that is not a manifest fails the whole decode, so a caller gets the full list or an
    // error.
    LS_TRY(auto m, ManifestFromValue(item));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace lodestash::client
