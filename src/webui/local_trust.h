// The guard in front of the local web UI: it answers only requests that a
// page served by this UI, or a local program, could have sent.
//
// Two attacks are stopped:
//  - DNS rebinding: a foreign site's name made to resolve to 127.0.0.1 makes
//    the browser send that site's requests here with the foreign name in
//    Host. Only the addresses the UI is really reached at pass:
//    "127.0.0.1:<port>", "localhost:<port>", "[::1]:<port>", the bind address
//    when it is not a wildcard, and with a wildcard bind ("", "0.0.0.0",
//    "::") any IP literal of this machine's interfaces.
//  - Cross-site request forgery: a state-changing request (any method but
//    GET and HEAD) whose Origin is not this UI's own ("http://" + Host), or
//    whose Sec-Fetch-Site says "cross-site" or "same-site", is refused.
//    Requests without either header (command-line clients) pass.
// A refusal is a 403 with the JSON body {"error":"forbidden"}.
//
// A third is cut off at the browser: clicks on this UI framed by another
// site (clickjacking), which the Origin check cannot see. Every answer
// through the guard, refusals included, says no page may frame it
// (X-Frame-Options: DENY, Content-Security-Policy: frame-ancestors 'none');
// a route may widen that to the UI's own origin (http/frame_options.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace lodestash::webui {

// Immutable after construction; safe to use from many handler threads.
class LocalTrust {
 public:
  // `bindHost` is the address the server listens on (an IP literal, or a
  // wildcard) and `port` its port. `localAddresses` are this machine's
  // interface addresses, used only with a wildcard bind.
  LocalTrust(std::string_view bindHost, int port,
             const std::vector<std::string>& localAddresses = DefaultLocalAddresses());

  // The interface addresses from the platform layer.
  static std::vector<std::string> DefaultLocalAddresses();

  // True when the request may be served.
  bool Allows(const http::Request& r) const;

  // Serves through `next` what Allows, and answers the rest with 403; sets
  // the frame headers on every answer first.
  // `this` must outlive the returned handler.
  http::Handler Guard(http::Handler next) const;

 private:
  bool hostAllowed(std::string_view host) const;
  bool originAllowed(const http::Request& r) const;

  int port_;
  // Canonical host texts without port: "localhost", IPv4 dotted, IPv6 in
  // inet_ntop form without brackets.
  std::vector<std::string> hosts_;
};

}  // namespace lodestash::webui
