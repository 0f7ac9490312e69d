// Fuzz target: the head of an HTTP request as a client sends it, taken the
// way the server takes it (Beast parses the head; the target is split into
// path and query, the path decoded) and routed through a router with the
// center's and web UI's route patterns. The query is decoded as handlers
// decode it, and the input itself goes through the escaping helpers.
//
// Checked besides not crashing:
//   - escaping then unescaping gives back any text (path and query forms);
//   - a decoded query, encoded again, decodes to the same pairs (sorted);
//   - a request the router sends to a route with parameters reaches the
//     same route with the same parameters when its path is rebuilt from
//     them, and a one-segment parameter is never empty.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdlib>
#include <map>
#include <string>

#include "http/request.h"
#include "http/router.h"
#include "http/testing/response_recorder.h"

namespace {

using namespace lodestash;
using namespace lodestash::http;
namespace bhttp = boost::beast::http;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Routed {
  std::string pattern;
  std::map<std::string, std::string> params;
};
thread_local Routed gRouted;

const char* const kPatterns[][2] = {
    {"POST", "/api/v1/accounts/register"},
    {"GET", "/api/v1/accounts/{pubkey}/balance"},
    {"POST", "/api/v1/leases/open"},
    {"GET", "/api/v1/leases"},
    {"POST", "/api/v1/tickets/{id}/messages"},
    {"POST", "/api/v1/tickets/{id}/close"},
    {"GET", "/api/v1/tickets/special/close"},
    {"DELETE", "/api/v1/items/{key}"},
    {"POST", "/api/init"},
    {"GET", "/files/{rest...}"},
    {"GET", "/{rest...}"},
};

const Router& router() {
  static const Router* r = [] {
    auto* out = new Router(RouterOptions{.headUsesGet = true});
    for (const auto& [method, pattern] : kPatterns) {
      std::string p = pattern;
      out->Handle(method, p, [p](const util::Context&, ResponseWriter& w, Request& req) {
        gRouted = Routed{p, req.pathParams};
        w.WriteHeader(200);
      });
    }
    return out;
  }();
  return *r;
}

// Routes method and raw target; the route taken (empty for none) and its params.
Routed route(const std::string& method, const std::string& target) {
  gRouted = Routed{};
  testing::ResponseRecorder rec;
  Request req = testing::NewTestRequest(method, target);
  router().Serve(util::Context::Background(), rec, req);
  if (rec.status != 200) check(gRouted.pattern.empty());
  return gRouted;
}

// The path of `pattern` with its parameters filled in, escaped.
std::string rebuild(const std::string& pattern, const std::map<std::string, std::string>& params) {
  std::string out;
  size_t pos = 1;
  while (pos <= pattern.size()) {
    size_t slash = pattern.find('/', pos);
    std::string seg =
        pattern.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    out += '/';
    if (seg.size() > 5 && seg.front() == '{' && seg.ends_with("...}")) {
      // The rest of the path: its segments escaped one by one.
      const std::string& rest = params.at(seg.substr(1, seg.size() - 5));
      size_t p = 0;
      for (;;) {
        size_t s = rest.find('/', p);
        out += PathEscape(rest.substr(p, s == std::string::npos ? std::string::npos : s - p));
        if (s == std::string::npos) break;
        out += '/';
        p = s + 1;
      }
    } else if (seg.size() > 2 && seg.front() == '{') {
      out += PathEscape(params.at(seg.substr(1, seg.size() - 2)));
    } else {
      out += seg;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return out;
}

void checkQuery(std::string_view raw) {
  QueryValues q = ParseQuery(raw);
  for (const auto& [k, v] : q.Items()) check(q.Has(k));
  auto sorted = q.Items();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  check(ParseQuery(q.Encode()).Items() == sorted);
}

void checkEscapes(std::string_view s) {
  std::string out;
  check(Unescape(PathEscape(s), false, out) && out == s);
  check(Unescape(QueryEscape(s), true, out) && out == s);
  check(PathEscape(s).find('/') == std::string::npos);
  (void)Unescape(s, false, out);
  (void)Unescape(s, true, out);
}

void checkRequest(std::string_view text) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(8 << 10);
  parser.body_limit(64 << 10);
  boost::system::error_code ec;
  boost::asio::const_buffer buf(text.data(), text.size());
  while (buf.size() > 0 && !parser.is_done()) {
    size_t n = parser.put(buf, ec);
    if (ec || n == 0) break;
    buf += n;
  }
  if (!parser.is_header_done()) return;
  const auto& msg = parser.get();
  std::string method(msg.method_string());
  std::string target(msg.target());
  Request req = testing::NewTestRequest(method, target);
  for (const auto& f : msg)
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  (void)req.Header("Content-Type");
  checkQuery(req.rawQuery);
  if (req.rawPath.empty() || req.rawPath[0] != '/' || !Unescape(req.rawPath, false, req.path)) {
    return;  // the server answers 400 before routing
  }
  Routed first = route(method, target);
  if (first.pattern.empty()) return;
  for (const auto& [name, value] : first.params) {
    if (first.pattern.find("{" + name + "}") != std::string::npos) check(!value.empty());
  }
  Routed again = route(method, rebuild(first.pattern, first.params));
  check(again.pattern == first.pattern && again.params == first.params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  checkEscapes(s);
  checkQuery(s);
  checkRequest(s);
  return 0;
}
