/*
 * Orders version texts by splitting each at its last dot, so that build numbers compare as
 * integers and not as text.
 */
#include "selfupdate/version.h"

#include <cstdint>
#include <optional>

#include "util/format.h"

namespace lodestash::selfupdate {
namespace {

struct Split {
  std::string_view prefix;
  std::optional<int64_t> number;
};

Split split(std::string_view v) {
  size_t dot = v.rfind('.');
  if (dot == std::string_view::npos) return {v, std::nullopt};
  auto n = util::ParseInt64(v.substr(dot + 1));
  if (!n) return {v, std::nullopt};
  return {v.substr(0, dot), n};
}

// string_view::compare promises only the sign of its result, so it is reduced here to the exact
// -1, 0 or 1 that Compare returns.
int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

int Compare(std::string_view a, std::string_view b) {
  Split sa = split(a), sb = split(b);
  if (sa.number && sb.number) {
    if (sa.prefix != sb.prefix) return sign(sa.prefix.compare(sb.prefix));
    return *sa.number < *sb.number ? -1 : (*sa.number > *sb.number ? 1 : 0);
  }
  if (sa.number) return 1;
  if (sb.number) return -1;
  return sign(a.compare(b));
}

}  // namespace lodestash::selfupdate
