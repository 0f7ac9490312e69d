/*
 * Times handlers for the access log, and decides who is counted as one client, how many lines it
 * gets and how its text is written. ClientHost strips the port from a remote address and
 * AddressGroup turns the host into a counting key. The limiter keeps a map of token buckets and a
 * recency list in step under one mutex.
 */
#include "http/access_log.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace lodestash::http {

// The callback runs on the handler's thread once next has returned; if next throws, nothing is
// logged.
Handler WithAccessLog(Handler next, AccessLogFunc log) {
  return [next = std::move(next), log = std::move(log)](const util::Context& ctx, ResponseWriter& w,
                                                        Request& r) {
    auto start = util::Clock::now();
    StatusCapturingWriter sw(w);
    next(ctx, sw, r);
    log(r, sw.Status(), util::Clock::now() - start);
  };
}

std::string ClientHost(std::string_view remoteAddr) {
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    auto close = remoteAddr.find(']');
    // For "[::1]:80" the bracket closes at 4, so three characters from position 1 give "::1".
    if (close != std::string_view::npos) return std::string(remoteAddr.substr(1, close - 1));
  }
  auto colon = remoteAddr.rfind(':');
  return std::string(colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon));
}

std::string AddressGroup(std::string_view host) {
  // No textual IP address is this long, so longer input is turned away before it is copied.
  if (host.size() >= INET6_ADDRSTRLEN) return "";
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char out[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4, out, sizeof(out));
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return "";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    return fmt::format("{}.{}.{}.{}", v6.s6_addr[12], v6.s6_addr[13], v6.s6_addr[14],
                       v6.s6_addr[15]);
  }
  in6_addr prefix{};
  // Eight bytes are the 64-bit prefix; the rest stays zero, so 2001:db8:1:2::1 becomes
  // 2001:db8:1:2::/64.
  std::memcpy(&prefix, &v6, 8);
  char net[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &prefix, net, sizeof(net));
  return std::string(net) + "/64";
}

// The limit counts input bytes, not output: an escaped byte can take four characters. With the
// default limit, 300 plain bytes give 256 and "...(+44 bytes)".
std::string LogField(std::string_view v, size_t max) {
  std::string out;
  size_t n = std::min(v.size(), max);
  out.reserve(n + 16);
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (v.size() > max) out += fmt::format("...(+{} bytes)", v.size() - max);
  return out;
}

AccessLogLimiter::Decision AccessLogLimiter::Allow(std::string_view client,
                                                   std::chrono::steady_clock::time_point now) {
  using namespace std::chrono;
  Decision d;
  std::lock_guard lk(mu_);
  std::string key(client);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Only a new client can push one out. The victim's pending count is saved before its entry
    // goes.
    if (entries_.size() >= opts_.maxClients && !lru_.empty()) {
      auto old = entries_.find(lru_.back());
      if (old->second.suppressed > 0) d.reports.push_back({old->first, old->second.suppressed});
      entries_.erase(old);
      lru_.pop_back();
    }
    lru_.push_front(key);
    it = entries_.emplace(key, Entry{opts_.burst, now, {}, 0, lru_.begin()}).first;
  } else {
    // Splicing moves the node without invalidating the iterator stored in the entry.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  Entry& e = it->second;
  double elapsed = duration<double>(now - e.last).count();
  // At 10 lines a second, 100 ms adds one token; the total is capped at the burst, so long silence
  // earns no more.
  e.tokens = std::min(opts_.burst, e.tokens + elapsed * opts_.perSecond);
  e.last = now;
  if (e.tokens >= 1) {
    e.tokens -= 1;
    d.allow = true;
    if (e.suppressed > 0) {
      d.reports.insert(d.reports.begin(), Report{key, e.suppressed});
      e.suppressed = 0;
    }
  } else {
    ++e.suppressed;
    e.lastDrop = now;
  }
  // Clients that went quiet while over their budget: their counts are due.
  if (now - lastSweep_ >= seconds(1)) {
    lastSweep_ = now;
    for (auto& [name, other] : entries_) {
      if (other.suppressed > 0 && now - other.lastDrop >= seconds(1)) {
        d.reports.push_back({name, other.suppressed});
        other.suppressed = 0;
      }
    }
  }
  return d;
}

size_t AccessLogLimiter::Clients() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace lodestash::http
