/*
 * Implements the limiter as one token bucket per key, in a state shared by copies of the limiter.
 * A line first goes through take, which spends a token or counts the line as held back, and then
 * through write, which adds that count. The mutex covers only the bookkeeping, so output happens
 * after it is released.
 */
#include "util/log_limiter.h"

#include <map>
#include <mutex>

namespace lodestash::util {

struct LogLimiter::State {
  struct Bucket {
    double tokens = 0;
    Clock::time_point last{};
    size_t suppressed = 0;
  };

  State(LogLimiter::Options o) : opts(std::move(o)) {
    if (!opts.now) opts.now = [] { return Clock::now(); };
    // With a cap of 0 tokens no line could ever pass.
    if (opts.burst == 0) opts.burst = 1;
  }

  Options opts;
  std::mutex mu;
  std::map<std::string, Bucket, std::less<>> buckets;  // guarded by mu
  Bucket overflow;                                     // guarded by mu
  size_t suppressedTotal = 0;                          // guarded by mu
};

LogLimiter::LogLimiter(Log log, Options opts)
    : log_(std::move(log)), state_(std::make_shared<State>(std::move(opts))) {}

bool LogLimiter::take(std::string_view key, size_t* suppressed) const {
  State& st = *state_;
  auto now = st.opts.now();
  std::lock_guard lock(st.mu);
  State::Bucket* b;
  if (auto it = st.buckets.find(key); it != st.buckets.end()) {
    b = &it->second;
  } else if (st.buckets.size() < kMaxKeys) {
    b = &st.buckets.emplace(std::string(key), State::Bucket{double(st.opts.burst), now, 0})
             .first->second;
  } else {
    // Keys landing here also share the suppressed count, so a reported number may cover lines of
    // several keys.
    b = &st.overflow;
    if (b->last == Clock::time_point{}) *b = State::Bucket{double(st.opts.burst), now, 0};
  }
  // The clock is read before locking, so another thread may already have stored a later time; last
  // must not move back.
  if (now > b->last) {
    double refill = std::chrono::duration<double>(now - b->last) /
                    std::chrono::duration<double>(st.opts.interval);
    // Fractions are kept: at interval 1s, an empty bucket after 1.5s holds 1.5 tokens, passes one
    // line and keeps 0.5.
    b->tokens = std::min(double(st.opts.burst), b->tokens + refill);
    b->last = now;
  }
  if (b->tokens < 1) {
    ++b->suppressed;
    ++st.suppressedTotal;
    return false;
  }
  b->tokens -= 1;
  *suppressed = b->suppressed;
  b->suppressed = 0;
  return true;
}

void LogLimiter::write(std::string line, size_t suppressed) const {
  if (suppressed > 0) {
    line += fmt::format(" ({} similar line{} suppressed)", suppressed, suppressed == 1 ? "" : "s");
  }
  log_.Line(line);
}

void LogLimiter::Line(std::string_view key, std::string_view line) const {
  if (!log_.Enabled()) return;
  size_t suppressed = 0;
  if (take(key, &suppressed)) write(std::string(line), suppressed);
}

Log LogLimiter::Sink(std::string key) const {
  if (!log_.Enabled()) return Log();
  // The captured copy shares state_, so sink lines and direct calls with the same key draw on one
  // bucket.
  return Log([self = *this, key = std::move(key)](std::string_view line) { self.Line(key, line); });
}

size_t LogLimiter::Suppressed() const {
  std::lock_guard lock(state_->mu);
  return state_->suppressedTotal;
}

}  // namespace lodestash::util
