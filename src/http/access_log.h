// Access logging: wraps a handler so that, after it returns, a callback gets
// the request, the status it wrote (200 when it never set one) and the time
// it took. The status is captured by StatusCapturingWriter, which forwards
// everything to the real writer and only remembers the status code.
//
// A client decides how many access lines it causes, and what goes in them
// (its path, its headers). AccessLogLimiter bounds the first per client
// address; LogField bounds and defuses the second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/request.h"
#include "util/context.h"
#include "util/thread_annotations.h"

namespace lodestash::http {

class StatusCapturingWriter : public ResponseWriter {
 public:
  explicit StatusCapturingWriter(ResponseWriter& inner) : inner_(inner) {}
  void SetHeader(std::string_view name, std::string value) override {
    inner_.SetHeader(name, std::move(value));
  }
  std::string GetHeader(std::string_view name) const override { return inner_.GetHeader(name); }
  void WriteHeader(int status) override {
    if (!wrote_) {
      wrote_ = true;
      status_ = status;
    }
    inner_.WriteHeader(status);
  }
  util::Status Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    return inner_.Write(data);
  }
  util::Status Flush() override {
    if (!wrote_) WriteHeader(200);
    return inner_.Flush();
  }
  int Status() const { return status_; }

 private:
  ResponseWriter& inner_;
  bool wrote_ = false;
  int status_ = 200;
};

using AccessLogFunc = std::function<void(const Request& r, int status, util::Duration elapsed)>;

Handler WithAccessLog(Handler next, AccessLogFunc log);

// The host part of a "host:port" or "[v6]:port" remote address.
std::string ClientHost(std::string_view remoteAddr);

// The group a client address is counted under by per-client bounds: an IPv4
// address itself, or the /64 an IPv6 client usually holds whole ("2001:db8::/64";
// an IPv4-mapped IPv6 address counts as its IPv4 address). Empty when `host`
// is not an IP address.
std::string AddressGroup(std::string_view host);

// A client-controlled value made fit for one log line: control characters
// and backslashes escaped (\n, \x1b, \\), and anything past `max` bytes
// replaced by "...(+N bytes)".
std::string LogField(std::string_view v, size_t max = 256);

// Token buckets per client: each client may cause `burst` lines at once and
// `perSecond` lines a second on average; lines beyond that are dropped and
// counted. Counts are reported once the client's lines are let through
// again, or once it has been quiet for a second (by a later call from any
// client), or when its entry is evicted. At most `maxClients` entries are
// kept (the least recently seen goes first). Thread-safe.
class AccessLogLimiter {
 public:
  struct Options {
    double perSecond = 20;
    double burst = 200;
    size_t maxClients = 4096;
  };
  struct Report {
    std::string client;
    uint64_t suppressed = 0;
  };
  struct Decision {
    bool allow = false;
    // Suppressed-line counts now due (this client's first, if any).
    std::vector<Report> reports;
  };

  AccessLogLimiter() : AccessLogLimiter(Options{}) {}
  explicit AccessLogLimiter(Options opts) : opts_(opts) {}

  Decision Allow(std::string_view client,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  size_t Clients() const;

 private:
  struct Entry {
    double tokens;
    std::chrono::steady_clock::time_point last;      // last refill
    std::chrono::steady_clock::time_point lastDrop;  // last line dropped
    uint64_t suppressed = 0;
    std::list<std::string>::iterator lru;
  };

  Options opts_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::list<std::string> lru_ GUARDED_BY(mu_);  // most recently seen first
  std::chrono::steady_clock::time_point lastSweep_ GUARDED_BY(mu_);
};

}  // namespace lodestash::http
