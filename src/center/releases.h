// Release announcements: published by the operator, read by boxes to decide
// whether to update. The minimum supported version lives in the ledger.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "center/ledger.h"

namespace lodestash::center {

// Stores (or replaces) the release under its version; a critical release
// also becomes the minimum supported version, in the same transaction.
// "version is required" for an empty version.
Result<Release> PublishRelease(Ledger& l, std::string_view version, std::string_view changelog,
                               bool critical, Time now);
// All releases in key order (byte order of the version texts).
Result<std::vector<Release>> ListReleases(Ledger& l);
// The release with the latest publication time (the first in key order on a
// tie); ErrReleaseNotFound when there is none.
Result<Release> LatestRelease(Ledger& l);


}  // namespace lodestash::center
