// LogLimiter: bounds the lines that someone outside the process can make a
// component write. Every kind of line (a key: a short fixed text naming the
// event, such as "yamux" or "stream-refused") may pass `burst` lines at once
// and then one line per `interval` on average (a token bucket). Lines held
// back are counted, and the next line of that kind that passes ends with
// " (N similar lines suppressed)", so the log shows how much was left out.
//
//   util::LogLimiter limited(log);
//   limited("stream-refused", "p2p: refusing a stream from {}", peer);
//   util::Log ylog = limited.Sink("yamux");  // each line of ylog counts under "yamux"
//
// Lines are formatted only when they pass. Keys are meant to be a fixed set
// of code constants: the table keeps one small entry per key, at most
// kMaxKeys; further keys share one overflow entry.
//
// Thread-safe. Copies of a Sink keep the limiter's state alive, so a sink may
// outlive the LogLimiter it came from.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/context.h"
#include "util/log.h"

namespace lodestash::util {

class LogLimiter {
 public:
  static constexpr size_t kMaxKeys = 256;

  struct Options {
    // Lines of one key that may pass at once after a quiet period.
    size_t burst = 10;
    // One more line of a key may pass per interval.
    Duration interval = std::chrono::seconds(1);
    // The clock (tests pass a fake one).
    std::function<Clock::time_point()> now;
  };

  explicit LogLimiter(Log log) : LogLimiter(std::move(log), Options{}) {}
  LogLimiter(Log log, Options opts);

  // Formats and writes the line when `key` has room; otherwise counts it.
  template <class... Args>
  void operator()(std::string_view key, fmt::format_string<Args...> f, Args&&... args) const {
    if (!log_.Enabled()) return;
    size_t suppressed = 0;
    if (!take(key, &suppressed)) return;
    write(fmt::format(f, std::forward<Args>(args)...), suppressed);
  }
  // The same for a line formatted already.
  void Line(std::string_view key, std::string_view line) const;

  // A log whose every line counts under `key`.
  Log Sink(std::string key) const;

  // Lines held back so far, over every key.
  size_t Suppressed() const;

  struct State;  // implementation detail, defined in log_limiter.cpp

 private:
  // True when a line of `key` may pass now; *suppressed is set to the count
  // held back since the last line of `key` that passed (and reset).
  bool take(std::string_view key, size_t* suppressed) const;
  void write(std::string line, size_t suppressed) const;

  Log log_;
  std::shared_ptr<State> state_;
};

}  // namespace lodestash::util
