// Names that come from the browser, turned into paths inside the space.
#pragma once

#include <string>
#include <string_view>

namespace lodestash::webui {

// A user-supplied name as a relative slash-separated path inside the space,
// or empty when it names nothing: white space trimmed at both ends,
// backslashes read as slashes, the path cleaned lexically from the root
// (repeated slashes, "." and ".." resolved; ".." never climbs above the
// root) and the leading slash removed.
//   "docs\\a.txt" -> "docs/a.txt"    "../../x/y" -> "x/y"
//   " /a/./b/../c " -> "a/c"         "." and "" -> ""
std::string sanitizeUploadPath(std::string_view text);

// The last element of a file name a browser sent, which may still hold a
// client-side path with either separator ("C:\\docs\\a.txt" -> "a.txt").
std::string_view lastPathElement(std::string_view name);

}  // namespace lodestash::webui
