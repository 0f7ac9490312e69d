// ResponseRecorder: a ResponseWriter that keeps what a handler answered, for
// unit tests of handlers and helpers that need no socket (a thousand range
// requests in a randomized test). Tests of what goes on the wire use a real
// server (live_server.h) instead.
//
//   ResponseRecorder rec;
//   StringBodyReader body("");
//   Request req = NewTestRequest("GET", "/x", &body);
//   handler(util::Context::Background(), rec, req);
//   EXPECT_EQ(rec.status, 200);
//
// Header-only, for tests. Not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"

namespace lodestash::http::testing {

class ResponseRecorder final : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string value) override {
    if (headSent) return;
    for (auto& [k, v] : headers) {
      if (EqualFold(k, name)) {
        v = std::move(value);
        return;
      }
    }
    headers.emplace_back(std::string(name), std::move(value));
  }
  std::string GetHeader(std::string_view name) const override {
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, name)) return v;
    }
    return {};
  }
  void WriteHeader(int s) override {
    if (statusSet) return;
    statusSet = true;
    status = s;
  }
  util::Status Write(std::string_view data) override {
    WriteHeader(200);
    headSent = true;
    if (failAfter && body.size() + data.size() > *failAfter) {
      return util::Error::New("recorder: client gone");
    }
    body.append(data);
    return util::Ok();
  }
  util::Status Flush() override {
    WriteHeader(200);
    headSent = true;
    return util::Ok();
  }

  int status = 200;
  bool statusSet = false;
  bool headSent = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, a write that would take the body past this size fails (a
  // client that went away mid-answer).
  std::optional<size_t> failAfter;
};

// A request for handler tests: method and target split as the server does,
// headers as given, reading its body from `body` (may be null for none).
inline Request NewTestRequest(std::string method, std::string target, BodyReader* body = nullptr,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto q = r.target.find('?');
  r.rawPath = r.target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : r.target.substr(q + 1);
  Unescape(r.rawPath, false, r.path);
  r.headers = std::move(headers);
  r.remoteAddr = "127.0.0.1:1";
  r.contentLength = body ? std::nullopt : std::optional<uint64_t>(0);
  r.body = body;
  return r;
}

}  // namespace lodestash::http::testing
