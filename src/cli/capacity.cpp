/*
 * Turns a size typed by a person into a byte count in one of two ways: a number with a unit suffix
 * is read as a float and multiplied, and text without one must be a plain 64-bit integer. Both
 * ways work on the trimmed, upper-cased text, which is also what the errors quote.
 */
#include <cmath>

#include "cli/commands.h"
#include "util/format.h"

namespace lodestash::cli {
namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

util::Result<int64_t> parseCapacity(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view s = trimSpace(upper);
  const std::string quoted = util::Quote(s);

  struct Unit {
    std::string_view suffix;
    int64_t bytes;
  };
  // B comes last because the other suffixes end in B too: tried first, it would take "10GB" and
  // leave "10G" as the number.
  constexpr Unit kUnits[] = {
      {"TB", int64_t{1} << 40}, {"GB", int64_t{1} << 30}, {"MB", int64_t{1} << 20},
      {"KB", int64_t{1} << 10}, {"B", 1},
  };
  for (const Unit& u : kUnits) {
    if (!s.ends_with(u.suffix)) continue;
    std::string_view number = trimSpace(s.substr(0, s.size() - u.suffix.size()));
    auto f = util::ParseFlagFloat(number);
    if (!f) {
      std::string why = f.error().Message() == "parse error" ? "invalid syntax" : "value out of range";
      return util::Errorf("invalid capacity {}: strconv.ParseFloat: parsing {}: {}", quoted,
                          util::Quote(number), why);
    }
    // "1.5GB" gives 1.5 * 1073741824 = 1610612736.
    double bytes = *f * static_cast<double>(u.bytes);
    // Infinite, NaN and oversized products have no byte count; converting them
    // would give an arbitrary (negative, hence "unlimited") capacity.
    if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0 || bytes < -9223372036854775808.0) {
      return util::Errorf("invalid capacity {}: value out of range", quoted);
    }
    return static_cast<int64_t>(bytes);  // truncates toward zero
  }
  // No suffix matched, so fractions are refused here: "512" passes, "1.5" does not.
  auto n = util::ParseInt64(s);
  if (!n) return util::Errorf("invalid capacity {}", quoted);
  return *n;
}

}  // namespace lodestash::cli
