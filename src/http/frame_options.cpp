/*
 * Derives both framing headers from the single choice in `who`, so they can't disagree.
 */
#include "http/frame_options.h"

#include <string>

namespace lodestash::http {

void SetFrameAncestors(ResponseWriter& w, FrameAncestors who, std::string_view otherPolicy) {
  const bool none = who == FrameAncestors::kNone;
  w.SetHeader("X-Frame-Options", none ? "DENY" : "SAMEORIGIN");
  std::string csp(otherPolicy);
  // "sandbox" with kNone becomes "sandbox; frame-ancestors 'none'"; an empty policy gets no
  // separator.
  if (!csp.empty()) csp += "; ";
  csp += none ? "frame-ancestors 'none'" : "frame-ancestors 'self'";
  w.SetHeader("Content-Security-Policy", std::move(csp));
}

}  // namespace lodestash::http
