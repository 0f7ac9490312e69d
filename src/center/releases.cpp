/*
 * Stores releases in the ledger and reads them back; the latest one is found by scanning the full
 * list, since keys are ordered by version text and not by time.
 */
#include "center/releases.h"

namespace lodestash::center {

Result<Release> PublishRelease(Ledger& l, std::string_view version, std::string_view changelog,
                               bool critical, Time now) {
  if (version.empty()) return Error::New("version is required");
  Release r{std::string(version), std::string(changelog), critical, now};
  Status st = l.Update([&](WriteTxn& tx) -> Status {
    LS_TRY_STATUS(tx.Put(Bucket::kReleases, r.version, EncodeRelease(r)));
    if (critical) LS_TRY_STATUS(tx.Put(Bucket::kSystem, kMinSupportedVersionKey, r.version));
    return util::Ok();
  });
  if (!st) return st.error();
  return r;
}

Result<std::vector<Release>> ListReleases(Ledger& l) {
  std::vector<Release> out;
  Status st = l.View([&](ReadTxn& tx) -> Status {
    return tx.ForEach(Bucket::kReleases, [&](std::string_view, std::string_view v) -> Result<bool> {
      // One record that does not decode fails the whole listing, and LatestRelease with it.
      LS_TRY(Release r, DecodeRelease(v));
      out.push_back(std::move(r));
      return true;
    });
  });
  if (!st) return st.error();
  return out;
}

Result<Release> LatestRelease(Ledger& l) {
  LS_TRY(auto all, ListReleases(l));
  if (all.empty()) return ErrReleaseNotFound;
  const Release* best = &all[0];
  for (const auto& r : all) {
    // Strictly greater keeps the earlier key on a tie: times 5, 9, 9 pick the second entry.
    if (r.published_at > best->published_at) best = &r;
  }
  return *best;
}

}  // namespace lodestash::center
