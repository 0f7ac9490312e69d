/*
 * Turns command-line arguments into typed values. Defining a flag allocates its value, hands the
 * caller a pointer and records an entry in flags_; Parse then calls parseOne until no more flags
 * are consumed, and set picks the parser by kind and writes through the stored pointer. Flags must
 * therefore be defined before Parse, and callers see the results through pointers they already
 * hold. A failure other than a help request goes through fail, which prints the message and the
 * listing before returning the error.
 */
#include "util/flags.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "util/format.h"

namespace lodestash::util {
namespace {

// Both texts reach the user: parseOne puts them after the offending value, so rewording them
// changes the command's output.
const Error kParseError = Error::New("parse error");
const Error kRangeError = Error::New("value out of range");

// Setting bit 0x20 folds ASCII capitals onto small letters ('X' 0x58 becomes 'x' 0x78). Some
// punctuation changes too, so compare the result only with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // Holds the class of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must also be followed by a digit, so "1_.5" fails here, and a trailing one
    // fails at the final return.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned number with base prefix; `max` bounds the value.
Result<uint64_t> parseUint(std::string_view s0, uint64_t max) {
  std::string_view s = s0;
  if (s.empty()) return kParseError;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A bare leading zero means octal, so "010" is 8. "0" leaves no digits and yields 0; "0x" is
      // too short for a prefix and fails because 'x' is no octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162. Testing n against it before multiplying catches the overflow.
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return kParseError;
    }
    if (d >= static_cast<unsigned>(base)) return kParseError;
    if (n >= cutoff) return kRangeError;
    n *= static_cast<uint64_t>(base);
    // The product fits by now, but adding d can still wrap, which shows as a sum smaller than n.
    uint64_t n1 = n + d;
    if (n1 < n || n1 > max) return kRangeError;
    n = n1;
  }
  // The loop skips underscores wherever they stand. Their placement is checked on s0, which still
  // has the prefix, so "0x_1F" passes while "_1" and "1__0" fail.
  if (underscores && !underscoreOK(s0)) return kParseError;
  return n;
}

}  // namespace

// Strips one sign and parses the rest as unsigned, so the magnitude 2^63 can be represented before
// the sign is applied.
Result<int64_t> ParseFlagInt(std::string_view s) {
  if (s.empty()) return kParseError;
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  auto u = parseUint(digits, UINT64_MAX);
  if (!u) return u.error();
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *u >= kCutoff) return kRangeError;
  // The negative range reaches one further: a magnitude of exactly 2^63 is accepted here, and 0 -
  // 2^63 converts to INT64_MIN.
  if (neg && *u > kCutoff) return kRangeError;
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

// The pattern decides what is accepted, because strtod alone is more lenient: it skips leading
// blanks and takes "nan(1)" and hex without an exponent. Underscores are checked and removed
// first, since strtod would stop at them.
Result<double> ParseFlagFloat(std::string_view s) {
  static const std::regex kSyntax(
      "[-+]?("
      "[iI][nN][fF]([iI][nN][iI][tT][yY])?|[nN][aA][nN]|"
      "([0-9_]+\\.?[0-9_]*|\\.[0-9_]+)([eE][-+]?[0-9_]+)?|"
      "0[xX]([0-9a-fA-F_]+\\.?[0-9a-fA-F_]*|\\.[0-9a-fA-F_]+)[pP][-+]?[0-9_]+)");
  std::string str(s);
  if (!std::regex_match(str, kSyntax)) return kParseError;
  if (str.find('_') != std::string::npos) {
    if (!underscoreOK(str)) return kParseError;
    std::erase(str, '_');
  }
  char* end = nullptr;
  double v = std::strtod(str.c_str(), &end);
  if (end != str.c_str() + str.size()) return kParseError;
  // Among accepted texts only the spellings of infinity contain an 'i'. An infinite result without
  // one, as from "1e400", is therefore an overflow.
  bool literalInf = str.find_first_of("iI") != std::string::npos;
  if (std::isinf(v) && !literalInf) return kRangeError;
  return v;
}

Result<bool> ParseFlagBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return kParseError;
}

// Formats once in scientific form just to learn the decimal exponent, then picks the style.
// 123456.7 has exponent 5 and is printed plain; 1e6 has exponent 6 and stays "1e+06". With the
// exponent limited to -4 through 5, the plain form fits the buffer easily.
std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  int exp = std::atoi(text.c_str() + text.find('e') + 1);
  if (v != 0 && (exp < -4 || exp >= 6)) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// ---- FlagSet ----

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {
  out_ = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
}

// Records a flag whose value has already been allocated. The void pointer must point to the type
// that belongs to kind, because set casts it back on that basis alone. defValue is kept as text,
// so the listing shows the original default even after Parse has changed the value.
FlagSet::Flag& FlagSet::define(std::string name, Kind kind, std::string usage,
                               std::string defValue, void* value) {
  if (flags_.count(name)) {
    // Defining a flag twice is a programming error, caught by any test run.
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  Flag f{name, std::move(usage), std::move(defValue), kind, value};
  return flags_.emplace(std::move(name), std::move(f)).first->second;
}

// Each value sits in its own heap allocation, so the returned pointer stays valid when later
// definitions make the vector grow. It dies with the FlagSet.
std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  strings_.push_back(std::make_unique<std::string>(def));
  define(std::move(name), Kind::kString, std::move(usage), def, strings_.back().get());
  return strings_.back().get();
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  ints_.push_back(std::make_unique<int64_t>(def));
  define(std::move(name), Kind::kInt, std::move(usage), std::to_string(def), ints_.back().get());
  return ints_.back().get();
}

int64_t* FlagSet::Int64(std::string name, int64_t def, std::string usage) {
  return Int(std::move(name), def, std::move(usage));
}

double* FlagSet::Float64(std::string name, double def, std::string usage) {
  floats_.push_back(std::make_unique<double>(def));
  define(std::move(name), Kind::kFloat, std::move(usage), FormatFloatG(def), floats_.back().get());
  return floats_.back().get();
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  bools_.push_back(std::make_unique<bool>(def));
  define(std::move(name), Kind::kBool, std::move(usage), std::string(FormatBool(def)),
         bools_.back().get());
  return bools_.back().get();
}

std::chrono::nanoseconds* FlagSet::Duration(std::string name, std::chrono::nanoseconds def,
                                            std::string usage) {
  durations_.push_back(std::make_unique<std::chrono::nanoseconds>(def));
  define(std::move(name), Kind::kDuration, std::move(usage), FormatDuration(def),
         durations_.back().get());
  return durations_.back().get();
}

// Converts first and stores last, so a text that does not parse leaves the flag's previous value
// in place.
Status FlagSet::set(Flag& f, std::string_view text) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.value) = std::string(text);
      return Ok();
    case Kind::kInt: {
      LS_TRY(int64_t v, ParseFlagInt(text));
      *static_cast<int64_t*>(f.value) = v;
      return Ok();
    }
    case Kind::kFloat: {
      LS_TRY(double v, ParseFlagFloat(text));
      *static_cast<double*>(f.value) = v;
      return Ok();
    }
    case Kind::kBool: {
      LS_TRY(bool v, ParseFlagBool(text));
      *static_cast<bool*>(f.value) = v;
      return Ok();
    }
    case Kind::kDuration: {
      auto d = ParseDuration(text);
      // ParseDuration's own message quotes the input, which parseOne does too, so it is replaced
      // by the plain parse error.
      if (!d) return kParseError;
      *static_cast<std::chrono::nanoseconds*>(f.value) = *d;
      return Ok();
    }
  }
  return kParseError;
}

void FlagSet::print(std::string_view text) const {
  if (out_) out_(text);
}

Error FlagSet::fail(std::string message) {
  print(message + "\n");
  PrintUsage();
  return Error::New(std::move(message));
}

// Starts from a fresh argument list and an empty record of given flags. Values set by an earlier
// Parse are not put back to their defaults.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_ = args;
  actual_.clear();
  for (;;) {
    bool more = false;
    LS_TRY_STATUS(parseOne(&more));
    if (!more) return Ok();
  }
}

// Consumes at most one flag from the front of rest_. *more becomes true only after a flag was
// stored; a success with *more false means the flags have ended.
Status FlagSet::parseOne(bool* more) {
  *more = false;
  if (rest_.empty()) return Ok();
  // A copy is needed: the erase below removes the front element, while s is still used.
  const std::string s = rest_.front();
  if (s.size() < 2 || s[0] != '-') return Ok();
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      rest_.erase(rest_.begin());
      return Ok();
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail("bad flag syntax: " + s);
  }
  rest_.erase(rest_.begin());
  bool hasValue = false;
  std::string value;
  // Only the first '=' separates name and value, so "-name=x=y" gives "x=y". "-name=" sets an
  // empty value, which is why hasValue is tracked apart from value.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the set defines no flag of that name, so a command may define its own "h"
    // or "help".
    if (name == "help" || name == "h") {
      PrintUsage();
      return ErrHelp;
    }
    return fail("flag provided but not defined: -" + name);
  }
  Flag& f = it->second;
  // A boolean never takes the next argument: in "-v false", "false" is left over as the first
  // non-flag argument.
  if (f.kind == Kind::kBool) {
    if (hasValue) {
      if (auto st = set(f, value); !st) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name,
                                st.error().Message()));
      }
    } else {
      *static_cast<bool*>(f.value) = true;
    }
  } else {
    // The next argument is taken whatever it looks like, so "-port -v" tries to parse "-v" as the
    // port.
    if (!hasValue && !rest_.empty()) {
      hasValue = true;
      value = rest_.front();
      rest_.erase(rest_.begin());
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (auto st = set(f, value); !st) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                              st.error().Message()));
    }
  }
  // A repeated flag is recorded again and its last value wins; IsSet only looks for a match.
  actual_.push_back(name);
  *more = true;
  return Ok();
}

bool FlagSet::IsSet(std::string_view name) const {
  for (const auto& a : actual_) {
    if (a == name) return true;
  }
  return false;
}

void FlagSet::PrintUsage() const {
  print(fmt::format("Usage of {}:\n", name_));
  print(Defaults());
}

// The map is ordered by name, so the listing does not depend on the order of definition.
std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A placeholder in back quotes names the value; otherwise its type does.
    std::string usage = f.usage;
    std::string typeName;
    size_t open = usage.find('`');
    // Without an opening quote, close becomes npos as well, so one test below covers both a
    // missing pair and an unclosed quote.
    size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
    if (close != std::string::npos) {
      typeName = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + typeName + usage.substr(close + 1);
    } else {
      switch (f.kind) {
        case Kind::kString: typeName = "string"; break;
        case Kind::kInt: typeName = "int"; break;
        case Kind::kFloat: typeName = "float"; break;
        case Kind::kDuration: typeName = "duration"; break;
        case Kind::kBool: break;
      }
    }
    if (!typeName.empty()) line += " " + typeName;
    // One-letter booleans keep their help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') line += "\n    \t";
      else line += c;
    }
    // A default equal to the kind's zero value is left out. The comparison is on text, so these
    // strings must match what the definitions produce, such as "0s" from FormatDuration.
    bool isZero = false;
    switch (f.kind) {
      case Kind::kString: isZero = f.defValue.empty(); break;
      case Kind::kInt: isZero = f.defValue == "0"; break;
      case Kind::kFloat: isZero = f.defValue == "0"; break;
      case Kind::kBool: isZero = f.defValue == "false"; break;
      case Kind::kDuration: isZero = f.defValue == "0s"; break;
    }
    if (!isZero) {
      if (f.kind == Kind::kString) {
        line += " (default " + Quote(f.defValue) + ")";
      } else {
        line += " (default " + f.defValue + ")";
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace lodestash::util
