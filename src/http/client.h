// Blocking HTTP/1.1 client for http:// and https:// URLs with the deadline
// and the cancel signal of a Context: every wait (connect, TLS handshake,
// send, receive) ends when it ends. An https:// server must present a
// certificate chain the trust store accepts, for the URL's host name (or IP
// address); there is no way to skip that check.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace lodestash::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://host:port/path?query" or "https://..."
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

// Takes a response body piece by piece instead of collecting it in memory
// (downloads of large files). Used by one call on the caller's thread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once the head has arrived (status and headers; the body field is
  // empty), before any body byte. An error ends the exchange without reading
  // the body and Do returns it.
  virtual util::Status Begin(const ClientResponse& head) = 0;
  // Called with each piece of the body, in order. An error ends the exchange
  // and Do returns it.
  virtual util::Status Write(std::string_view piece) = 0;
};

struct ClientOptions {
  // A larger response body fails the call instead of filling memory (or, with
  // a sink, the sink's storage).
  size_t maxResponseBytes = 256u << 20;
  // When set, the body goes to the sink and ClientResponse::body stays empty.
  // Not owned; must outlive the call.
  BodySink* sink = nullptr;
  // For https: a PEM file of the certificates to trust instead of the
  // system trust store (which OpenSSL finds on its default paths, or where
  // SSL_CERT_FILE / SSL_CERT_DIR point).
  std::string caFile;
};

// How many redirects one GET or HEAD follows before it fails.
inline constexpr int kMaxRedirects = 5;

// Sends one request on a fresh connection and reads the whole answer. Errors
// read like Go's ("Post \"http://...\": dial tcp ...: connection refused") and
// keep the cause: Is(err, util::ErrDeadlineExceeded) after a deadline. With a
// sink, an error the sink returned comes back wrapped the same way (it stays
// in the cause chain).
//
// Redirects: a GET or HEAD answered 301, 302, 303, 307 or 308 with a Location
// (absolute, or relative to the request's URL) is sent again, with the same
// method, to that address on a fresh connection, at most kMaxRedirects times
// ("too many redirects" after that, loops included). Every hop runs under the
// same ctx and opts (deadline, size cap, CA file); the body of a redirect is
// not read, and a sink sees only the final answer. A redirect from https to
// plain http fails the call. Authorization, Proxy-Authorization, Cookie and
// Host headers of the request are dropped once a redirect leads to another
// server (scheme, host or port). Other methods get the redirect answer
// itself. Errors name the URL of the hop that failed.
util::Result<ClientResponse> Do(const util::Context& ctx, const ClientRequest& req,
                                const ClientOptions& opts = {});

}  // namespace lodestash::http
