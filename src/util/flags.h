// Command-line flags: one FlagSet per command, with the conventional syntax
// and messages. Flags are "-name value", "-name=value" or the same with two
// dashes; a boolean flag alone means true (a value only with "="); parsing
// stops at the first argument that is not a flag and after "--". Errors are
// printed with the usage listing to the set's output (standard error), and
// Parse returns them; "-h" and "-help" print the listing and return ErrHelp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lodestash::util {

// Returned by FlagSet::Parse after "-h" or "-help": the listing was printed
// and the command should end successfully.
inline const Error ErrHelp = Error::New("flag: help requested");

// Number parsing with base prefixes (0x, 0o, 0b, leading 0 for octal) and
// digit-separating underscores; errors are "parse error" or "value out of
// range", as flag values report them.
Result<int64_t> ParseFlagInt(std::string_view s);
Result<double> ParseFlagFloat(std::string_view s);
Result<bool> ParseFlagBool(std::string_view s);

// Shortest text of a float in the %g style: exponent form below 1e-4 and from
// 1e+06 ("1e+06", "1e-05"), plain otherwise ("0.5", "12345").
std::string FormatFloatG(double v);

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition returns a pointer to the value, owned by the set. A help
  // text may name the value's placeholder in back quotes ("a `file` to read").
  std::string* String(std::string name, std::string def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  int64_t* Int64(std::string name, int64_t def, std::string usage);
  double* Float64(std::string name, double def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds def,
                                     std::string usage);

  // Parses the arguments after the command name. On an error the error text
  // and the listing are printed before the error is returned.
  Status Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  const std::string& Name() const { return name_; }

  // "Usage of <name>:" followed by the listing.
  void PrintUsage() const;
  // Every flag in name order: "  -name type" and "    \thelp (default x)".
  std::string Defaults() const;
  // Where messages go; standard error by default.
  void SetOutput(Output out) { out_ = std::move(out); }

 private:
  enum class Kind { kString, kInt, kFloat, kBool, kDuration };
  struct Flag {
    std::string name, usage, defValue;
    Kind kind;
    void* value;
  };
  Flag& define(std::string name, Kind kind, std::string usage, std::string defValue, void* value);
  Status set(Flag& f, std::string_view text);
  Error fail(std::string message);
  Status parseOne(bool* more);
  void print(std::string_view text) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<double>> floats_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<std::chrono::nanoseconds>> durations_;
  std::vector<std::string> rest_;
  std::vector<std::string> actual_;
  Output out_;
};

}  // namespace lodestash::util
