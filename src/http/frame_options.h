// Who may show an answer inside a frame. A page with buttons framed by
// another site can be clicked through a disguise laid over it, and the
// clicks arrive as the page's own, past any Origin check: pages that change
// state say that no other site may frame them.
#pragma once

#include <string_view>

#include "http/request.h"

namespace lodestash::http {

enum class FrameAncestors {
  kNone,  // no page may frame the answer
  kSelf,  // only pages of the answer's own origin
};

// Sets X-Frame-Options (DENY or SAMEORIGIN, for browsers without CSP) and
// Content-Security-Policy "frame-ancestors 'none'" or "'self'", replacing
// both headers. `otherPolicy` is a policy the answer carries besides
// ("sandbox"): it goes into the same header ahead of frame-ancestors, as two
// Content-Security-Policy headers would each be enforced on their own.
void SetFrameAncestors(ResponseWriter& w, FrameAncestors who, std::string_view otherPolicy = "");

}  // namespace lodestash::http
