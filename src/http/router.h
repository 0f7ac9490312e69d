// Method-and-path router. Patterns are literal segments, one-segment
// parameters written in braces ("/api/v1/tickets/{id}/close"), and a final
// "{name...}" that takes the rest of the path, decoded segments joined with
// '/' ("/{path...}" matches every path, "/" included; "/files/{rest...}"
// matches "/files/" and below, not "/files"). Routes are
// tried in registration order; a path that matches some route but none with
// the request's method gets 405 with an "Allow" header, any other path Go's
// plain-text "404 page not found".
//
// Routes are registered before serving starts; after that the router is
// only read and is safe to use from many threads.
#pragma once

#include <string>
#include <vector>

#include "http/request.h"

namespace lodestash::http {

struct RouterOptions {
  // A GET route also answers HEAD requests (the server then sends the head
  // only), and "Allow" lists HEAD beside GET.
  bool headUsesGet = false;
};

class Router {
 public:
  explicit Router(RouterOptions opts = {}) : opts_(opts) {}

  void Handle(std::string method, const std::string& pattern, Handler handler);
  void Serve(const util::Context& ctx, ResponseWriter& w, Request& r) const;
  // A Handler that serves through this router (the router must outlive it).
  Handler AsHandler() const {
    return [this](const util::Context& ctx, ResponseWriter& w, Request& r) { Serve(ctx, w, r); };
  }

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter name
    bool param = false;
    bool rest = false;  // "{name...}": the rest of the path
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };
  // Fills `params` when the decoded segments match the route's pattern.
  static bool match(const Route& route, const std::vector<std::string>& segs,
                    std::map<std::string, std::string>& params);
  bool methodMatches(const Route& route, const std::string& method) const {
    return route.method == method ||
           (opts_.headUsesGet && method == "HEAD" && route.method == "GET");
  }

  RouterOptions opts_;
  std::vector<Route> routes_;
};

// Splits an escaped path at '/' and decodes each segment; false when an escape
// is malformed. "/a/b%2Fc" gives {"a", "b/c"}.
bool SplitPath(std::string_view rawPath, std::vector<std::string>& out);

}  // namespace lodestash::http
