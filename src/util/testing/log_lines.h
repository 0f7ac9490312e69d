// LogLines: a util::Log that records its lines, for tests that check what a
// component logged or wait until it logs something.
//
//   LogLines log;
//   options.log = log.Log();  // handed to the component under test
//   ...
//   ASSERT_TRUE(log.WaitFor(AnyLineStartsWith("provider: evicted block ")));
//   EXPECT_EQ(log.CountPrefix("dht: refused "), 1u) << ::testing::PrintToString(log);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"
#include "util/testing/event_recorder.h"

namespace lodestash::util::testing {

// Safe to use from several threads (every query takes the lock; WaitFor wakes
// on each new line). Must outlive every copy of the Log it hands out.
class LogLines : public EventRecorder<std::string> {
 public:
  using Lines = std::vector<std::string>;

  // A log whose every line is appended here.
  util::Log Log() {
    return util::Log([this](std::string_view line) { Push(std::string(line)); });
  }

  bool Has(std::string_view line) const { return Count(line) > 0; }
  bool HasPrefix(std::string_view prefix) const { return CountPrefix(prefix) > 0; }
  // How many lines equal `line` / start with `prefix`.
  size_t Count(std::string_view line) const {
    return Read(
        [&](const Lines& l) { return static_cast<size_t>(std::count(l.begin(), l.end(), line)); });
  }
  size_t CountPrefix(std::string_view prefix) const {
    return Read([&](const Lines& l) { return CountPrefixIn(l, prefix); });
  }

  // For WaitFor predicates, which see the lines directly.
  static size_t CountPrefixIn(const Lines& lines, std::string_view prefix) {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
};

// A WaitFor predicate: some line starts with `prefix`.
inline auto AnyLineStartsWith(std::string prefix) {
  return [prefix = std::move(prefix)](const LogLines::Lines& lines) {
    return LogLines::CountPrefixIn(lines, prefix) > 0;
  };
}

inline void PrintTo(const LogLines& log, std::ostream* os) {
  *os << ::testing::PrintToString(log.All());
}

}  // namespace lodestash::util::testing
