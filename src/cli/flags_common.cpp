#include "cli/commands.h"

namespace lodestash::cli {

util::Status parseFlags(util::FlagSet& fs, const std::vector<std::string>& args) {
  auto st = fs.Parse(args);
  if (st) return st;
  int status = util::Is(st.error(), util::ErrHelp) ? 0 : 2;
  return util::Error::Typed(FlagExit{status}, st.error().Message());
}

std::string* instancesDirFlag(util::FlagSet& fs) {
  return fs.String("instances-dir", "instances", "root directory holding instance subfolders");
}

std::filesystem::path instanceDir(std::string_view instancesDir, std::string_view name) {
  // Joined as text and then cleaned, so a name is always taken relative to
  // the instances directory, even one that starts with a slash.
  std::string joined;
  if (instancesDir.empty()) {
    joined = std::string(name);
  } else if (name.empty()) {
    joined = std::string(instancesDir);
  } else {
    joined = std::string(instancesDir) + "/" + std::string(name);
  }
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean.empty()) clean = ".";
  return clean;
}

}  // namespace lodestash::cli
