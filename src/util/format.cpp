/*
 * Converts values to and from text (quoted strings, durations, RFC 3339 times, integers) and
 * writes a size-limited log file. Parsers take the whole input or fail, and those returning a
 * Result quote the offending text in their error. Durations and times are handled as integer
 * nanoseconds, with range checks before conversion to signed types. FileLog ties the log part
 * together: its callback shares ownership of a LogFile, whose mutex covers the descriptor and size
 * across rotation and writing.
 */
#include "util/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "util/utf8.h"

namespace lodestash::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first: 0xb5 with two digits shifts by 4 and then 0,
// giving "b5". Higher bits are dropped.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kHex[(v >> s) & 15];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    // Width 1 marks a byte that is not valid UTF-8, and it is written as its raw value. A
    // replacement character really present in the text is three bytes wide and passes on as an
    // ordinary rune.
    if (d.rune == kRuneError && d.width == 1) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, d.width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += d.width;
  }
  out += '"';
  return out;
}

// ---- durations ----

namespace {

// Appends, reversed, the fraction v / 10^prec (".12345") without trailing
// zeros, nothing when it is zero; returns the integer part.
uint64_t fmtFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void fmtInt(std::string& rev, uint64_t v) {
  // The loop below would write nothing for zero, yet "5m0s" needs the digit.
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built back to front, then reversed; "µ" goes in as its two bytes reversed.
  std::string rev;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN, whose positive
  // counterpart does not fit in int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1000000000;
  // Below one second a single unit is used, so 1500 ns reads "1.5µs".
  if (u < kSecond) {
    int prec = 0;
    rev += 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xb5\xc2";  // U+00B5 MICRO SIGN, reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    // Seconds are written first because the text is built backwards. 90 minutes is 5400 s: 0
    // seconds, then 90 minutes split into 30 and 1 hour, giving "1h30m0s". Hours are not folded
    // into days.
    rev += 's';
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

// Reads number and unit pairs and adds them up, so "1h30m" is two rounds of the loop; units may
// come in any order. The sum is kept unsigned and the sign applied at the end, because the
// negative range reaches 2^63.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  constexpr uint64_t kMax = uint64_t{1} << 63;
  auto invalid = [&] { return Errorf("time: invalid duration {}", Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, with or without a sign, is the one number allowed to stand without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    size_t i = 0;
    uint64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying: with v at most 2^63 / 10, v * 10 plus a digit cannot wrap 64
      // bits.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Surplus digits are still stepped over so that the unit is found after them, but they
        // change neither f nor scale.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // At least one digit is needed on either side of the point: "1.s" and ".5s" pass, ".s" does
    // not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return Errorf("time: missing unit in duration {}", Quote(orig));
    std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    // Microseconds have three spellings, since the micro sign U+00B5 and the Greek letter mu
    // U+03BC look alike but have different bytes.
    uint64_t unit = 0;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xc2\xb5s" || unitText == "\xce\xbcs") unit = 1000;
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000;
    else if (unitText == "m") unit = 60ull * 1000000000;
    else if (unitText == "h") unit = 3600ull * 1000000000;
    else return Errorf("time: unknown unit {} in duration {}", Quote(unitText), Quote(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    // For "1.5h", f is 5 and scale 10, so 5 * (3600000000000 / 10) adds half an hour in
    // nanoseconds to the whole hour. Anything below a nanosecond is cut off.
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  // Exactly 2^63 is valid only with a minus sign.
  if (total > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// ---- times ----

namespace {

struct Civil {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  uint32_t nanos = 0;
};

Civil toCivil(TimePoint t, bool utc) {
  // Rounding down rather than toward zero keeps nanos non-negative before 1970: -0.25 s becomes
  // second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  Civil c;
  c.nanos = static_cast<uint32_t>((t - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  if (utc) {
    gmtime_r(&tt, &c.tm);
  } else {
    localtime_r(&tt, &c.tm);
    c.offset = c.tm.tm_gmtoff;
  }
  return c;
}

std::string formatRFC3339(const Civil& c) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.tm.tm_year + 1900,
                                c.tm.tm_mon + 1, c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min,
                                c.tm.tm_sec);
  if (c.nanos) {
    // Nine digits keep the leading zeros that give the fraction its value, then trailing ones go:
    // 500000000 becomes ".5". Since nanos is not zero here, a digit always remains.
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // Local time in a zone with offset zero gets 'Z' as well, just like the UTC variant.
  if (c.offset == 0) {
    out += 'Z';
  } else {
    long off = c.offset / 60;  // whole minutes
    // The sign is taken before off is made positive, so -12600 s becomes 210 minutes and prints as
    // "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) { return formatRFC3339(toCivil(t, false)); }
std::string FormatRFC3339NanoUTC(TimePoint t) { return formatRFC3339(toCivil(t, true)); }

// Reads the text from left to right through pos, which the two helpers advance only on a match.
// Field widths are fixed, and the calendar and clock ranges are checked once the syntax is
// complete.
Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Errorf("parsing time {}: {}", Quote(s), why);
  };
  size_t pos = 0;
  auto digits = [&](size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    *out = v;
    return true;
  };
  auto expect = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, &year) || !expect('-') || !digits(2, &month) || !expect('-') ||
      !digits(2, &day) || !expect('T') || !digits(2, &hour) || !expect(':') ||
      !digits(2, &minute) || !expect(':') || !digits(2, &second)) {
    return bad("not an RFC 3339 date-time");
  }
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    // The weight of the first fraction digit in nanoseconds. It falls to zero after nine digits,
    // so further ones are accepted but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("missing fraction digits");
  }
  int64_t offset = 0;
  if (expect('Z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(2, &oh) || !expect(':') || !digits(2, &om)) return bad("bad time zone offset");
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    // The sign covers hours and minutes alike: "-03:30" is -12600 s.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad("missing time zone");
  }
  if (pos != s.size()) return bad("extra text after the time");
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Rejects dates the calendar does not have, such as month 13 or 30 February.
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time out of range");
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC.
  auto t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  return TimePoint(t) + nanoseconds(nanos);
}

std::string LogStamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ---- file log ----

namespace {

struct LogFile {
  std::mutex mu;
  std::filesystem::path path;
  FileLogOptions opts;
  int fd = -1;
  uint64_t size = 0;
  // Runs when the last copy of the callback made by FileLog is gone.
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }

  bool open() {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    // Starting from the existing length makes the limit count what earlier runs wrote.
    size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
  }

  // Moves the full file aside and starts a new one. Renames failing (a
  // read-only folder) leave the old file in use rather than losing lines.
  void rotate() {
    // Every step overwrites ec, so a missing numbered file does no harm and only the last step,
    // moving or removing the live file, decides. With keep 3, ".3" is removed, ".2" and ".1" move
    // up, and the live file becomes ".1"; going from the highest number down keeps a file from
    // being overwritten before it has moved.
    std::error_code ec;
    auto numbered = [&](int i) {
      return std::filesystem::path(path.string() + "." + std::to_string(i));
    };
    std::filesystem::remove(numbered(opts.keep), ec);
    for (int i = opts.keep - 1; i >= 1; --i)
      std::filesystem::rename(numbered(i), numbered(i + 1), ec);
    if (opts.keep >= 1) {
      std::filesystem::rename(path, numbered(1), ec);
    } else {
      std::filesystem::remove(path, ec);
    }
    // The descriptor follows the renamed file, so only after a successful move is it closed and
    // the path opened anew.
    if (ec) return;
    ::close(fd);
    if (!open()) fd = -1;
  }

  void write(const std::string& entry) {
    std::lock_guard lk(mu);
    if (fd < 0) return;
    // Rotation comes before the write, so an entry is not split: at limit 100 with 90 bytes used,
    // a 20-byte entry starts the new file. An empty file is never rotated, so an oversized entry
    // is still written, and maxBytes 0 turns the limit off.
    if (opts.maxBytes > 0 && size > 0 && size + entry.size() > opts.maxBytes) rotate();
    // Tested again because rotate may have failed to open the new file.
    if (fd < 0) return;
    ssize_t n;
    do {
      n = ::write(fd, entry.data(), entry.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) size += static_cast<uint64_t>(n);
  }
};

void printLine(std::string_view line) {
  // Line and newline go out in one call, and the flush makes them appear at once even when
  // standard output is a pipe.
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Log FileLog(const std::filesystem::path& dataDir, std::string_view fileName, FileLogOptions opts) {
  auto file = std::make_shared<LogFile>();
  file->path = dataDir / fileName;
  file->opts = opts;
  // If the file cannot be opened, logging goes on to standard output alone.
  if (!file->open()) return Log([](std::string_view line) { printLine(line); });
  // Capturing the shared pointer keeps the file open as long as any copy of the callback exists.
  // Only the file's lines carry a time stamp.
  return Log([file](std::string_view line) {
    printLine(line);
    // One write per line: O_APPEND keeps lines of concurrent writers whole.
    file->write(LogStamp() + " " + std::string(line) + "\n");
  });
}

// Plain decimal with an optional sign; unlike ParseFlagInt it takes no base prefixes or
// underscores. A sign alone is rejected.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Equivalent to v * 10 + d > limit, but cannot overflow. For positive input with v =
    // 922337203685477580, d = 7 just fits, while d = 8 lowers the bound to ...579 and fails.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace lodestash::util
