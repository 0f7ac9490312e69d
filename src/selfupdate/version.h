// The build's version and the order of version texts.
#pragma once

#include <string_view>

namespace lodestash::selfupdate {

// Year-month-day of the release, a dot and the build number.
inline constexpr std::string_view kVersion = "2026-08-18.33";

// -1 when a is older than b, 0 when equal, 1 when a is newer. A version whose
// text after the last dot is a signed 64-bit decimal number is "numbered":
// two numbered versions compare by the text before that dot (byte-wise) and
// then by the number; a numbered version is newer than a plain one; two
// plain versions compare as text.
int Compare(std::string_view a, std::string_view b);

}  // namespace lodestash::selfupdate
