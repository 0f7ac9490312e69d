/*
 * Compiles path patterns into lists of segments and picks the handler for a request by comparing
 * them with its path. Patterns and request paths both go through SplitPath, so they are cut and
 * decoded alike. Serve walks the routes in registration order, runs the first one that fits path
 * and method, and otherwise uses what it learned on the way to choose between 405 and 404.
 */
#include "http/router.h"

namespace lodestash::http {

// A trailing slash yields a final empty segment: "/" gives {""} and "/a/" gives {"a", ""}. On
// failure `out` may hold the segments decoded so far.
bool SplitPath(std::string_view rawPath, std::vector<std::string>& out) {
  out.clear();
  if (rawPath.empty() || rawPath[0] != '/') return false;
  rawPath.remove_prefix(1);
  for (;;) {
    auto slash = rawPath.find('/');
    std::string seg;
    if (!Unescape(rawPath.substr(0, slash), false, seg)) return false;
    out.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    rawPath.remove_prefix(slash + 1);
  }
  return true;
}

void Router::Handle(std::string method, const std::string& pattern, Handler handler) {
  Route r;
  r.method = std::move(method);
  r.handler = std::move(handler);
  std::vector<std::string> raw;
  SplitPath(pattern, raw);
  for (auto& s : raw) {
    Segment seg;
    // Tested before the plain parameter, whose braces it also has. The 5 is '{' plus "...}":
    // "{rest...}" has 9 characters, and substr(1, 4) leaves "rest".
    if (s.size() > 5 && s.front() == '{' && s.ends_with("...}")) {
      seg.rest = true;
      seg.text = s.substr(1, s.size() - 5);
    } else if (s.size() > 2 && s.front() == '{' && s.back() == '}') {
      seg.param = true;
      seg.text = s.substr(1, s.size() - 2);
    } else {
      seg.text = s;
    }
    r.segments.push_back(std::move(seg));
  }
  routes_.push_back(std::move(r));
}

bool Router::match(const Route& route, const std::vector<std::string>& segs,
                   std::map<std::string, std::string>& params) {
  bool rest = !route.segments.empty() && route.segments.back().rest;
  // "{name...}" takes one segment or more, the last possibly empty:
  // "/files/{rest...}" matches "/files/" and "/files/a/b", not "/files".
  if (rest ? segs.size() < route.segments.size() : route.segments.size() != segs.size()) {
    return false;
  }
  // Captures are gathered here and handed over at the end, so a failed match leaves `params`
  // untouched.
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < segs.size(); ++i) {
    // The index is valid: without a rest segment the counts are equal, and with one the loop stops
    // there.
    const Segment& p = route.segments[i];
    if (p.rest) {
      std::string joined;
      for (size_t j = i; j < segs.size(); ++j) {
        if (j > i) joined += '/';
        joined += segs[j];
      }
      found[p.text] = std::move(joined);
      break;
    }
    if (p.param) {
      if (segs[i].empty()) return false;  // a parameter is never an empty segment
      found[p.text] = segs[i];
    } else if (p.text != segs[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

void Router::Serve(const util::Context& ctx, ResponseWriter& w, Request& r) const {
  std::vector<std::string> segs;
  if (!SplitPath(r.rawPath, segs)) {
    WritePlainError(w, 400, "400 Bad Request");
    return;
  }
  // Collects the methods of routes whose path fits but whose method does not. The search goes on
  // after such a route, since a later one may accept the method.
  std::string allow;
  for (const Route& route : routes_) {
    std::map<std::string, std::string> params;
    if (!match(route, segs, params)) continue;
    if (methodMatches(route, r.method)) {
      // Set just before the call, so the handler sees only its own route's parameters.
      r.pathParams = std::move(params);
      route.handler(ctx, w, r);
      return;
    }
    auto add = [&](const std::string& m) {
      if (allow.find(m) != std::string::npos) return;
      if (!allow.empty()) allow += ", ";
      allow += m;
    };
    add(route.method);
    if (opts_.headUsesGet && route.method == "GET") add("HEAD");
  }
  if (!allow.empty()) {
    w.SetHeader("Allow", allow);
    WritePlainError(w, 405, "Method Not Allowed");
    return;
  }
  WritePlainError(w, 404, "404 page not found");
}

}  // namespace lodestash::http
