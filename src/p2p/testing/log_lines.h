// The shared log-line collector under the names the p2p tests use: Sink() for
// its log, `lines` for printing what it holds in failure messages, and
// WaitPrefix for waiting on a line.
//
//   LogLines log;
//   auto host = LocalHost(1, log.Sink());
//   EXPECT_TRUE(log.WaitPrefix("p2p: handler task threw"));
//
// Thread-safe; must outlive every component holding its sink.
#pragma once

#include <chrono>
#include <string>

#include "util/testing/log_lines.h"
#include "util/testing/wait_limit.h"

namespace lodestash::p2p::testing {

struct LogLines : util::testing::LogLines {
  util::Log Sink() { return Log(); }
  // Waits (up to `limit`, an upper bound only) for a line starting with
  // `prefix`; false when none came.
  bool WaitPrefix(const std::string& prefix,
                  std::chrono::milliseconds limit = util::testing::kWaitLimit) {
    return WaitFor(util::testing::AnyLineStartsWith(prefix), limit);
  }
  const util::testing::LogLines& lines = *this;
};

}  // namespace lodestash::p2p::testing
