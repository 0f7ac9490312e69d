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
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return util::SysError("read " + dir.string(), err);
  std::sort(names.begin(), names.end());
  return names;
}

util::Status walkDir(const walkEntry& dir, const walkVisitor& visit) {
  LS_TRY(auto names, listNames(dir.abs));
  for (const auto& name : names) {
    walkEntry e;
    e.abs = dir.abs / name;
    e.rel = dir.rel == "." ? name : dir.rel + "/" + name;
    struct stat st {};
    if (::lstat(e.abs.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed since the listing
      return util::SysError("lstat " + e.abs.string(), errno);
    }
    e.isDir = S_ISDIR(st.st_mode);
    LS_TRY_STATUS(visit(e));
    if (e.isDir) LS_TRY_STATUS(walkDir(e, visit));
  }
  return util::Ok();
}

}  // namespace

util::Status walkTree(const std::filesystem::path& root, const walkVisitor& visit) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return util::SysError("stat " + root.string(), errno);
  walkEntry e{root, ".", S_ISDIR(st.st_mode)};
  LS_TRY_STATUS(visit(e));
  if (!e.isDir) return util::Ok();
  return walkDir(e, visit);
}

util::Status addRecursive(platform::FolderWatcher& w, const std::filesystem::path& root) {
  return walkTree(root, [&](const walkEntry& e) -> util::Status {
    if (!e.isDir) return util::Ok();
    return w.Add(e.abs);
  });
}

}  // namespace lodestash::client
