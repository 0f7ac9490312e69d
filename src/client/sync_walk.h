// Walking the sync folder: depth first, the entries of each folder in byte
// order of their names, each folder reported before what it holds. Symbolic
// links inside the tree are reported as the links they are and never
// followed, so a link loop cannot make the walk go round; the root itself
// may be a link to a folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/folder_watcher.h"
#include "util/error.h"

namespace lodestash::client {

struct walkEntry {
  std::filesystem::path abs;  // the root joined with rel
  std::string rel;            // "." for the root, else "a/b/c"
  bool isDir = false;         // a real folder (not a link to one)
};

// Calls visit for the root and everything under it. The walk stops at the
// first error of the root ("stat <path>: <reason>", "open <path>: ...") or
// of visit, which is returned. Below the root, one folder the owner cannot
// read, or that goes away during the walk, must not hide the rest: a folder
// that cannot be listed ("open <path>: <reason>") and an entry that cannot
// be examined ("lstat <path>: <reason>") are passed over and reported to
// `skipped` (if given), and the walk goes on. An entry that disappears
// between the listing of its folder and its examination is passed over
// silently: it is simply gone.
using walkVisitor = std::function<util::Status(const walkEntry&)>;
using walkSkipped = std::function<void(const walkEntry&, const util::Error&)>;
util::Status walkTree(const std::filesystem::path& root, const walkVisitor& visit,
                      const walkSkipped& skipped = {});

// Adds the root and every folder under it to the watcher. A folder that
// cannot be walked or added is passed over and reported to `skipped`; only
// the root's failure is returned.
util::Status addRecursive(platform::FolderWatcher& w, const std::filesystem::path& root,
                          const walkSkipped& skipped = {});

}  // namespace lodestash::client
