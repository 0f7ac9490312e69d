// Releases: whether this build is out of date, the center's release list,
// and installing the release the center names (the program then restarts
// on the new executable).
#include "centerapi/types.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/version.h"
#include "webui/respond.h"
#include "webui/server.h"

namespace lodestash::webui {

namespace {

constexpr util::Duration kCenterTimeout = 15s;

}  // namespace

void Server::handleReleaseCheck(const util::Context& ctx, http::ResponseWriter& w, http::Request&) {
  auto n = requireNode(w);
  if (!n) return;
  const std::string current(selfupdate::kVersion);
  auto rel = n->LatestRelease(within(ctx, kCenterTimeout), current);
  if (!rel) return writeCenterErr(w, rel.error());
  const std::string& latest = rel->latest.version;
  const std::string& minimum = rel->min_supported_version;
  util::json::Writer j;
  j.BeginObject()
      .Key("current_version")
      .String(current)
      .Key("latest_version")
      .String(latest)
      .Key("changelog")
      .String(rel->latest.changelog)
      .Key("min_supported_version")
      .String(minimum)
      .Key("update_available")
      .Bool(!latest.empty() && selfupdate::Compare(current, latest) < 0)
      .Key("update_required")
      .Bool(!minimum.empty() && selfupdate::Compare(current, minimum) < 0)
      .Key("download_url")
      .String(rel->download_url)
      .Key("missed_releases");
  if (rel->missed_releases.empty()) {
    j.Null();
  } else {
    j.BeginArray();
    for (const auto& m : rel->missed_releases) centerapi::WriteJSON(j, m);
    j.EndArray();
  }
  j.EndObject();
  writeJSON(w, 200, j);
}

void Server::handleAllReleases(const util::Context& ctx, http::ResponseWriter& w, http::Request&) {
  auto n = requireNode(w);
  if (!n) return;
  auto list = n->AllReleases(within(ctx, kCenterTimeout));
  if (!list) return writeCenterErr(w, list.error());
  writeJSONText(w, 200, centerapi::ToJSON(centerapi::ReleasesResponse{std::move(*list)}));
}

void Server::handleApplyUpdate(const util::Context& ctx, http::ResponseWriter& w, http::Request&) {
  auto n = requireNode(w);
  if (!n) return;
  // Installing twice at once would race on the same files.
  std::unique_lock updating(updateMu_, std::try_to_lock);
  if (!updating) return writeError(w, 409, "an update is already being applied");
  auto rel = n->LatestRelease(within(ctx, kCenterTimeout), std::string(selfupdate::kVersion));
  if (!rel) return writeCenterErr(w, rel.error());
  if (rel->download_url.empty()) {
    return writeError(w, 400, "no download URL configured on the center");
  }
  // The download has its own limit (ApplyOptions::downloadLimit); the
  // request's context ends it early when the browser goes away.
  if (auto st = selfupdate::Apply(ctx, rel->download_url, opts_.update); !st) {
    return writeError(w, 500, st.error());
  }
  log_("update applied, relaunching");
  writeOK(w);
  (void)w.Flush();
  // The new process is running and waits for this one's port.
  quitSoon();
}

}  // namespace lodestash::webui
