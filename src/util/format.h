// Text forms of values in messages and logs: quoted text, compact durations,
// RFC 3339 times and log time stamps, written the same way everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/log.h"

namespace lodestash::util {

// Text in double quotes with escapes: \" and \\, \a \b \f \n \r \t \v, \xNN
// for other control bytes and for bytes that are not valid UTF-8, \uXXXX or
// \UXXXXXXXX for runes that are not printable; printable runes as they are.
std::string Quote(std::string_view s);

// A base-10 signed integer that fits 64 bits: an optional sign and digits,
// nothing else (no blanks, no base prefix); nullopt otherwise.
std::optional<int64_t> ParseInt64(std::string_view s);

// True for printable runes: letters, marks, numbers, punctuation, symbols
// and the ASCII space.
bool IsPrint(char32_t r);

// Compact duration text: "0s", "500ns", "1.5µs", "1.2ms", "3.04s",
// "10m0s", "1h0m0s", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses the duration syntax: an optional sign, then one or more decimal
// numbers with optional fraction, each with a unit of "ns", "us" (or "µs"),
// "ms", "s", "m", "h" ("1h30m", "1.5s", "-2ms"); "0" alone needs no unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

inline std::string_view FormatBool(bool b) { return b ? "true" : "false"; }

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 with fractional seconds, trailing zeros of the fraction dropped
// (and the dot with them), in the local time zone ("+02:00", or "Z" when the
// offset is zero): 2025-03-07T14:05:09.12+01:00.
std::string FormatRFC3339Nano(TimePoint t);
// The same in UTC: 2025-03-07T13:05:09.12Z.
std::string FormatRFC3339NanoUTC(TimePoint t);
// Reads an RFC 3339 date-time (fraction optional, "Z" or a +hh:mm / -hh:mm
// offset) back into an instant.
Result<TimePoint> ParseRFC3339(std::string_view s);

// The local time as "2025-03-07 14:05:09", the stamp of log file lines.
std::string LogStamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

// Size-based rotation of a FileLog.
struct FileLogOptions {
  // A line that would take the file past this size first moves it aside:
  // "<name>" becomes "<name>.1", "<name>.1" becomes "<name>.2", and so on;
  // the oldest beyond `keep` is removed. 0 never rotates.
  uint64_t maxBytes = 64u << 20;
  int keep = 3;
};

// The log of the long-running commands: each message is printed as one line on
// standard output and appended as "<stamp> <message>" to `fileName` in
// `dataDir` (opened for appending, created 0600), which is rotated by size
// (so the files take at most about (keep + 1) * maxBytes). When the file
// cannot be opened, messages go to standard output only. Safe to call from
// several threads.
Log FileLog(const std::filesystem::path& dataDir, std::string_view fileName,
            FileLogOptions opts = {});

}  // namespace lodestash::util
