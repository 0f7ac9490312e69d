#include "webui/upload_path.h"

#include <vector>

namespace lodestash::webui {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string sanitizeUploadPath(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  std::string s(text);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  // Clean "/" + s: every element is taken from the root, so ".." at the
  // root goes nowhere.
  std::vector<std::string_view> parts;
  std::string_view rest = s;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  // A cleaned rooted path cannot start with "../" or be "." or "..": the
  // result is already a path inside the space, or empty.
  return out;
}

std::string_view lastPathElement(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

}  // namespace lodestash::webui
