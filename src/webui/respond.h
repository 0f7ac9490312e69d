// The answers of the web UI's JSON API: every route answers through these,
// so every error has one of a few shapes.
//
// Every JSON answer carries Content-Type "application/json", a declared
// Content-Length, and one JSON text followed by a line feed, with '<', '>'
// and '&' written as \u003c, \u003e and \u0026. Members of error objects are
// in ascending name order:
//   writeError         {"error":"<text>"}
//   writeErrorCode     {"code":"<code>","error":"<text>"}
//   writeAPIErr        an apiErr's own status and shape; 500 writeError for
//                      any other error
//   writeCenterErr     400 "center_not_configured" for a box without a
//                      center; the center's own status (400-599, else 502)
//                      and code (else "center_unreachable") for its
//                      answers; 502 "center_unreachable" otherwise
//   writeCapacityError, writeInsufficientBalanceError,
//   writeAggregateCapacityError: the storage client's admission refusals,
//                      409 / 402 / 409 with their numbers as members.
//
// All functions only write to the ResponseWriter they are given; they are
// safe to call from any handler thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace lodestash::webui {

// The largest JSON request body a route reads (a ticket attachment fits).
inline constexpr size_t kMaxJSONBodyBytes = 16u << 20;

// An error that carries its own HTTP answer. The error's text is the
// underlying error's text; recover the payload with err.As<apiErr>().
struct apiErr {
  int status = 500;
  std::string code;  // may be empty
};
util::Error MakeAPIErr(int status, std::string code, const util::Error& err);

// Writes a JSON text (without its line feed) with the given status.
void writeJSONText(http::ResponseWriter& w, int status, std::string json);
void writeJSON(http::ResponseWriter& w, int status, const util::json::Writer& j);
// 200 {"ok":true}
void writeOK(http::ResponseWriter& w);

void writeError(http::ResponseWriter& w, int status, std::string_view text);
void writeError(http::ResponseWriter& w, int status, const util::Error& err);
void writeErrorCode(http::ResponseWriter& w, int status, std::string_view code,
                    std::string_view text);
void writeAPIErr(http::ResponseWriter& w, const util::Error& err);
void writeCenterErr(http::ResponseWriter& w, const util::Error& err);
// Answers an upload failure: the three admission refusals with their own
// shapes, anything else 500 writeError.
void writeUploadErr(http::ResponseWriter& w, const util::Error& err);

// Reads the request's body (at most kMaxJSONBodyBytes) and parses it as one
// JSON text. On failure answers 400 writeError with the reader's text (413
// for a body over the cap) and returns nullopt. A value that is not an
// object (or null) fails at the first typed getter of util/json.h.
std::optional<util::json::Value> readJSONBody(const util::Context& ctx, http::ResponseWriter& w,
                                              http::Request& r);

// A child of the request's context that also ends after `d`: the deadline
// of one route. The deadline is dropped with the context's last copy.
inline util::Context within(const util::Context& ctx, util::Duration d) {
  return util::WithTimeout(ctx, d).first;
}

// Takes a member with a typed getter; on a wrong type answers 400 with the
// getter's text and returns false.
template <class T>
bool member(http::ResponseWriter& w, util::Result<T> got, T& out) {
  if (!got) {
    writeError(w, 400, got.error());
    return false;
  }
  out = std::move(*got);
  return true;
}

}  // namespace lodestash::webui
