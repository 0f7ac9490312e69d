// Content types of served files: from the file name's extension, and, for
// names without a known extension, from the first bytes of the content
// (the WHATWG MIME sniffing signatures that browsers use).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lodestash::http {

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLen = 512;

// The type registered for the extension of `name` (".html", ".PNG", ...;
// matched without regard to letter case), or empty for an unknown one.
std::string TypeByExtension(std::string_view name);

// The type of a content from (up to) its first kSniffLen bytes: a known
// signature's type, "text/plain; charset=utf-8" for bytes that look like
// text, else "application/octet-stream". Never empty.
std::string DetectContentType(std::string_view data);

// True for types a browser may run script in when shown as a page (HTML,
// XHTML, SVG, XML): such content from an untrusted source must not be shown
// with the serving site's rights.
bool IsActiveContentType(std::string_view contentType);

}  // namespace lodestash::http
