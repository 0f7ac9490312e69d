// The root index payload: the JSON list of every manifest of a space, in the
// order of the manifest listing, or null for a space without files. It is
// what the root index record carries, encrypted under the master key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/manifest.h"
#include "client/manifest_store.h"
#include "util/error.h"

namespace lodestash::client {

std::string EncodeRootIndexPayload(const std::vector<ManifestPtr>& manifests);

// A JSON list of manifest objects, or null (no manifests). Errors: the
// parser's text, a manifest's member type error, or "json: root index payload
// is not a list".
util::Result<std::vector<FileManifest>> DecodeRootIndexPayload(std::string_view text);

}  // namespace lodestash::client
