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
// first error, which is returned: the root or a folder that cannot be
// listed, an entry that cannot be examined ("lstat <path>: <reason>"), or an
// error from visit. An entry that disappears between the listing of its
// folder and its examination is passed over: it is simply gone.
using walkVisitor = std::function<util::Status(const walkEntry&)>;
util::Status walkTree(const std::filesystem::path& root, const walkVisitor& visit);

// Adds the root and every folder under it to the watcher; the first walk or
// Add failure is returned.
util::Status addRecursive(platform::FolderWatcher& w, const std::filesystem::path& root);

}  // namespace lodestash::client
