// Method-and-path router. Patterns are literal segments and one-segment
// parameters written in braces ("/api/v1/tickets/{id}/close"). Routes are tried
// in registration order; a path that matches some route but none with the
// request's method gets 405 with an "Allow" header, any other path Go's
// plain-text "404 page not found".
#pragma once

#include <string>
#include <vector>

#include "http/request.h"

namespace lodestash::http {

class Router {
 public:
  void Handle(std::string method, const std::string& pattern, Handler handler);
  void Serve(ResponseWriter& w, Request& r) const;
  // A Handler that serves through this router (the router must outlive it).
  Handler AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
  }

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter name
    bool param = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };
  // Fills `params` when the decoded segments match the route's pattern.
  static bool match(const Route& route, const std::vector<std::string>& segs,
                    std::map<std::string, std::string>& params);
  std::vector<Route> routes_;
};

// Splits an escaped path at '/' and decodes each segment; false when an escape
// is malformed. "/a/b%2Fc" gives {"a", "b/c"}.
bool SplitPath(std::string_view rawPath, std::vector<std::string>& out);

}  // namespace lodestash::http
