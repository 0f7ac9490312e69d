// Blocking HTTP/1.1 client (plain http only) with the deadline and the cancel
// signal of a Context: every wait (connect, send, receive) ends when it ends.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace lodestash::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://host:port/path?query"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  // A larger response body fails the call instead of filling memory.
  size_t maxResponseBytes = 256u << 20;
};

// Sends one request on a fresh connection and reads the whole answer. Errors
// read like Go's ("Post \"http://...\": dial tcp ...: connection refused") and
// keep the cause: Is(err, util::ErrDeadlineExceeded) after a deadline.
util::Result<ClientResponse> Do(const util::Context& ctx, const ClientRequest& req,
                                const ClientOptions& opts = {});

}  // namespace lodestash::http
