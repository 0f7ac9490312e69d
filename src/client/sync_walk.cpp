/*
 * Walks a folder tree by recursion, handing each entry to a visitor. walkTree examines the root
 * and reports it, then walkDir reads one folder's names in full and closes it before visiting
 * them, so no directory stream stays open during visitor calls or deeper levels. addRecursive is
 * the same walk with a visitor that adds folders to a watcher.
 */
#include "client/sync_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace lodestash::client {

namespace {

util::Result<std::vector<std::string>> listNames(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return util::SysError("open " + dir.string(), errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return util::SysError("read " + dir.string(), err);
  // Names are sorted per folder, not as whole paths: "a" comes before "a.txt", so "a/z.txt" is
  // visited before "a.txt".
  std::sort(names.begin(), names.end());
  return names;
}

util::Status walkDir(const walkEntry& dir, const walkVisitor& visit, const walkSkipped& skipped) {
  auto listed = listNames(dir.abs);
  if (!listed) {
    if (dir.rel == ".") return listed.error();
    if (skipped) skipped(dir, listed.error());
    return util::Ok();
  }
  for (const auto& name : *listed) {
    walkEntry e;
    e.abs = dir.abs / name;
    e.rel = dir.rel == "." ? name : dir.rel + "/" + name;
    struct stat st {};
    if (::lstat(e.abs.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed since the listing
      if (skipped) skipped(e, util::SysError("lstat " + e.abs.string(), errno));
      continue;
    }
    e.isDir = S_ISDIR(st.st_mode);
    LS_TRY_STATUS(visit(e));
    // Listing follows the visit, so a folder the visitor starts watching is watched before its
    // names are read.
    if (e.isDir) LS_TRY_STATUS(walkDir(e, visit, skipped));
  }
  return util::Ok();
}

}  // namespace

util::Status walkTree(const std::filesystem::path& root, const walkVisitor& visit,
                      const walkSkipped& skipped) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return util::SysError("stat " + root.string(), errno);
  walkEntry e{root, ".", S_ISDIR(st.st_mode)};
  LS_TRY_STATUS(visit(e));
  if (!e.isDir) return util::Ok();
  return walkDir(e, visit, skipped);
}

util::Status addRecursive(platform::FolderWatcher& w, const std::filesystem::path& root,
                          const walkSkipped& skipped) {
  return walkTree(
      root,
      [&](const walkEntry& e) -> util::Status {
        if (!e.isDir) return util::Ok();
        auto st = w.Add(e.abs);
        // The root's failure falls through to the return below and ends the walk.
        if (!st && e.rel != "." && skipped) {
          skipped(e, st.error());
          return util::Ok();
        }
        return st;
      },
      skipped);
}

}  // namespace lodestash::client
