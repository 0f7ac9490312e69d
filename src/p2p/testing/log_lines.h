// Collects the lines a component logs, for assertions in tests.
//
//   LogLines log;
//   auto host = LocalHost(1, log.Sink());
//   EXPECT_TRUE(log.WaitPrefix("p2p: handler task threw"));
//
// Thread-safe: the sink may be called from any thread. The LogLines must
// outlive every component holding its sink.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

namespace lodestash::p2p::testing {

struct LogLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;  // guarded by mu

  util::Log Sink() {
    return util::Log([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
      cv.notify_all();
    });
  }
  size_t Count(const std::string& line) {
    std::lock_guard lock(mu);
    return std::count(lines.begin(), lines.end(), line);
  }
  size_t CountPrefix(const std::string& prefix) {
    std::lock_guard lock(mu);
    return countPrefixLocked(prefix);
  }
  // Waits (up to `limit`, an upper bound only) for a line starting with
  // `prefix`; false when none came.
  bool WaitPrefix(const std::string& prefix,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return countPrefixLocked(prefix) > 0; });
  }

 private:
  size_t countPrefixLocked(const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  }
};

}  // namespace lodestash::p2p::testing
