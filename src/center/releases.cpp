#include "center/releases.h"

#include <charconv>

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
    if (r.published_at > best->published_at) best = &r;
  }
  return *best;
}

namespace {

struct Version {
  bool numbered = false;
  std::string_view prefix;
  int64_t number = 0;
};

Version split(std::string_view v) {
  Version out;
  auto dot = v.rfind('.');
  if (dot == std::string_view::npos) return out;
  std::string_view tail = v.substr(dot + 1);
  // Accept an optional sign like a signed decimal parser does.
  std::string_view digits = tail;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return out;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec != std::errc() || p != digits.data() + digits.size()) return out;
  if (!neg && mag > static_cast<uint64_t>(INT64_MAX)) return out;
  if (neg && mag > static_cast<uint64_t>(INT64_MAX) + 1) return out;
  out.numbered = true;
  out.prefix = v.substr(0, dot);
  out.number = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return out;
}

int sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  Version va = split(a), vb = split(b);
  if (va.numbered && vb.numbered) {
    if (va.prefix != vb.prefix) return sign(va.prefix.compare(vb.prefix));
    return va.number < vb.number ? -1 : va.number > vb.number ? 1 : 0;
  }
  if (va.numbered) return 1;
  if (vb.numbered) return -1;
  return sign(a.compare(b));
}

}  // namespace lodestash::center
