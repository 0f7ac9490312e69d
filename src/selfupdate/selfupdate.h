// Replacing the running executable with a downloaded release.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::selfupdate {

// Removes the executable left beside the running one by the last update (its
// resolved path followed by ".old"). Runs first thing at every start; every
// error is ignored.
void CleanupOld();

// Starts the installed executable. The default is platform::StartProcess.
using Launcher = std::function<util::Status(const platform::ProcessSpec&)>;

struct ApplyOptions {
  // The executable to replace; empty means the running one. Tests point this
  // at a copy in a temporary folder.
  std::filesystem::path executable;
  // The keys a release must be signed with; unset means BuildReleaseKeys().
  std::optional<std::vector<Bytes>> releaseKeys;
  // Starts the new executable; unset means platform::StartProcess.
  Launcher launch;
  // The limit on the whole download (archive and signature).
  util::Duration downloadLimit = std::chrono::seconds(120);
  // A larger archive is refused while it downloads ("save update download:
  // ..."), so a bad server cannot fill the disk.
  uint64_t maxArchiveBytes = uint64_t{1} << 30;
};

// Downloads the release archive at `url` into "lodestash-update-<random>.zip"
// beside the executable (streamed to disk, removed before returning), fetches
// its signature from `url` + ".sig" (".sig" added to the path, before any
// query) and checks it against the release keys, takes the first entry whose
// last path element equals the executable's file name regardless of letter
// case, and swaps it in: `<exe>.update` is written (mode 0755, synced), the
// running file is renamed to `<exe>.old` (an older one is removed first) and
// `<exe>.update` to `<exe>`. Then the new executable is started with this
// process's arguments, working folder, standard output and error, and
// environment plus LODESTASH_SELFUPDATE=1; the caller is expected to exit.
//
// Failures return these errors, and before the swap leave the executable,
// its folder and any earlier `<exe>.old` as they were:
//   "no download URL configured"
//   "updates refused: no release key in this build"
//   "determine running executable: ...", "resolve executable path: ...",
//   "determine working directory: ..."
//   "download update: ...", "download update: HTTP <status>"
//   "stage update download: ...", "save update download: ..."
//   "download update signature: ...", "download update signature: HTTP <status>"
//   "update signature verification failed" (also for a malformed signature)
//   "open downloaded update as zip: ..."
//   "downloaded update doesn't contain <name>"
//   "read <name> from downloaded update: ...", "write new executable: ..."
//   "downloaded executable looks truncated (<n> bytes)" (under 1 MiB)
//   "replace running executable: ..." (nothing changed)
//   "install new executable: ..." (the previous executable is put back)
//   "relaunch updated app: ..." (the new executable stays installed)
// Blocks for the download; `ctx` ends it early. Not to be run twice at once
// for the same executable.
util::Status Apply(const util::Context& ctx, std::string_view url, const ApplyOptions& opts = {});

}  // namespace lodestash::selfupdate
