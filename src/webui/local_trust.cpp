#include "webui/local_trust.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "http/frame_options.h"
#include "platform/platform.h"
#include "util/ascii.h"
#include "util/json.h"

namespace lodestash::webui {

namespace {

// The canonical text of an IP literal (brackets removed), or nullopt when
// the text is not one. Zones ("fe80::1%eth0") are not accepted.
std::optional<std::string> canonicalIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::string s(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4;
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
    return std::string(out);
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    return std::string(out);
  }
  return std::nullopt;
}

bool isWildcard(std::string_view bind) {
  auto ip = canonicalIp(bind);
  return bind.empty() || (ip && (*ip == "0.0.0.0" || *ip == "::"));
}

// Splits "host:port" or "[v6]:port"; a missing port is 80. False when the
// text is malformed.
bool splitHostPort(std::string_view hp, std::string_view& host, int& port) {
  std::string_view portText;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    host = hp.substr(0, close + 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
    }
  } else {
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) {
      host = hp;
    } else {
      host = hp.substr(0, colon);
      portText = hp.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) return false;  // v6 without brackets
    }
  }
  if (host.empty()) return false;
  if (portText.empty()) {
    port = 80;
    return true;
  }
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  return ec == std::errc() && p == portText.data() + portText.size() && port > 0 && port < 65536;
}

void writeForbidden(http::ResponseWriter& w) {
  util::json::Writer j;
  j.BeginObject().Key("error").String("forbidden").EndObject();
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(403);
  (void)w.Write(j.str());
}

}  // namespace

std::vector<std::string> LocalTrust::DefaultLocalAddresses() { return platform::LocalAddresses(); }

LocalTrust::LocalTrust(std::string_view bindHost, int port,
                       const std::vector<std::string>& localAddresses)
    : port_(port), hosts_{"localhost", "127.0.0.1", "::1"} {
  auto add = [this](std::string_view text) {
    auto ip = canonicalIp(text);
    if (ip && std::find(hosts_.begin(), hosts_.end(), *ip) == hosts_.end()) hosts_.push_back(*ip);
  };
  if (isWildcard(bindHost)) {
    for (const auto& a : localAddresses) add(a);
  } else {
    add(bindHost);
  }
}

bool LocalTrust::hostAllowed(std::string_view hostPort) const {
  std::string_view host;
  int port = 0;
  if (!splitHostPort(hostPort, host, port) || port != port_) return false;
  if (util::EqualFoldAscii(host, "localhost")) return true;
  // Names other than localhost are what rebinding uses; only IP literals
  // of this machine pass.
  auto ip = canonicalIp(host);
  if (!ip) return false;
  if (host.front() != '[' && ip->find(':') != std::string::npos) return false;
  return std::find(hosts_.begin(), hosts_.end(), *ip) != hosts_.end();
}

bool LocalTrust::originAllowed(const http::Request& r) const {
  if (r.method == "GET" || r.method == "HEAD") return true;
  std::string site = r.Header("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  bool hasOrigin = false;
  for (const auto& [k, v] : r.headers) {
    if (util::EqualFoldAscii(k, "Origin")) hasOrigin = true;
  }
  if (!hasOrigin) return true;
  // The page's own origin is the address it was loaded from, which the Host
  // check has already accepted.
  std::string origin = r.Header("Origin");
  std::string want = "http://" + r.Header("Host");
  return util::EqualFoldAscii(origin, want);
}

bool LocalTrust::Allows(const http::Request& r) const {
  return hostAllowed(r.Header("Host")) && originAllowed(r);
}

http::Handler LocalTrust::Guard(http::Handler next) const {
  return [this, next = std::move(next)](const util::Context& ctx, http::ResponseWriter& w,
                                        http::Request& r) {
    // Before anything else, so that refusals and errors carry them too; a
    // route the page itself frames widens them.
    http::SetFrameAncestors(w, http::FrameAncestors::kNone);
    if (!Allows(r)) return writeForbidden(w);
    next(ctx, w, r);
  };
}

}  // namespace lodestash::webui
