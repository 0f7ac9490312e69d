// The log function every long-lived component takes: one formatted line per
// call. A default-constructed Log discards everything.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace lodestash::util {

class Log {
 public:
  using Sink = std::function<void(std::string_view line)>;

  Log() = default;
  explicit Log(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

  // log("provider: stored {} ({} bytes)", name, size)
  template <class... Args>
  void operator()(fmt::format_string<Args...> f, Args&&... args) const {
    if (sink_ && *sink_) (*sink_)(fmt::format(f, std::forward<Args>(args)...));
  }
  void Line(std::string_view line) const {
    if (sink_ && *sink_) (*sink_)(line);
  }
  bool Enabled() const { return sink_ && *sink_; }

  // A log that puts `prefix` in front of every line of this one.
  Log WithPrefix(std::string prefix) const {
    auto inner = sink_;
    return Log([inner, prefix = std::move(prefix)](std::string_view line) {
      if (inner && *inner) (*inner)(prefix + std::string(line));
    });
  }

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace lodestash::util
