// The HTTP exchanges with a UPnP gateway (its device description, SOAP
// actions), bounded: the gateway sits on our LAN but may still answer
// garbage, endlessly or slowly. One request per connection ("Connection:
// close"); the answer is read within the caller's context and refused past
// kUpnpMaxResponse bytes, headers included. Only http:// URLs with an IPv4
// literal host are accepted (what gateways announce).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p::upnp {

inline constexpr size_t kUpnpMaxResponse = 64 * 1024;

struct Url {
  std::string host;  // IPv4 literal
  uint16_t port = 80;
  std::string path;  // starts with '/'
};
util::Result<Url> ParseUrl(std::string_view url);

struct HttpResponse {
  int status = 0;
  std::string body;  // de-chunked
};
// Parses a whole response (status line, headers, body by Content-Length,
// chunks, or up to the end). Strict where it matters for safety: a body
// shorter than its Content-Length or a malformed chunk is an error.
util::Result<HttpResponse> ParseHttpResponse(std::string_view raw);

struct Exchange {
  HttpResponse response;
  std::string localIp;  // our end of the connection: the address the gateway sees
};
// GET when `body` is empty and no soapAction; otherwise a SOAP POST.
util::Result<Exchange> HttpRequest(const util::Context& ctx, const Url& url,
                                   const std::string& soapAction = "",
                                   const std::string& body = "");

}  // namespace lodestash::p2p::upnp
