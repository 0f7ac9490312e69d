// Response writers and request checks shared by the center's handlers.
#pragma once

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "centerapi/errors.h"
#include "centerapi/sign.h"
#include "centerapi/types.h"
#include "center/ledger.h"
#include "http/request.h"
#include "util/json.h"

namespace lodestash::center {

using http::Request;
using http::ResponseWriter;

// The largest request body any route reads.
inline constexpr size_t kMaxBodyBytes = 16u << 20;
// How long reading one body may take in all: a client that sends its body
// a byte at a time holds a handler thread for no longer than this.
inline constexpr auto kBodyReadLimit = std::chrono::minutes(2);

// Writes a JSON document with a trailing newline. The length is declared up
// front, so even a long document goes out whole with a Content-Length.
inline void writeJSONText(ResponseWriter& w, int status, std::string json) {
  w.SetHeader("Content-Type", "application/json");
  json += '\n';
  w.SetHeader("Content-Length", std::to_string(json.size()));
  w.WriteHeader(status);
  (void)w.Write(json);
}

template <class T>
void writeJSON(ResponseWriter& w, int status, const T& v) {
  writeJSONText(w, status, centerapi::ToJSON(v));
}

inline void writeError(ResponseWriter& w, int status, const Error& err) {
  util::json::Writer j;
  j.BeginObject().Key("error").String(err.Message()).EndObject();
  writeJSONText(w, status, j.Take());
}

inline void writeErrorCode(ResponseWriter& w, int status, std::string_view code, const Error& err) {
  util::json::Writer j;
  j.BeginObject().Key("error").String(err.Message()).Key("code").String(code).EndObject();
  writeJSONText(w, status, j.Take());
}

inline Time nowTime() { return std::chrono::system_clock::now(); }

// Reads the whole body (at most kMaxBodyBytes, within kBodyReadLimit). A
// larger body answers 413
// "bad_request" "http: request body too large", a body that cannot be read
// (broken chunked framing, a client gone) the server's plain 400; both
// return nothing.
inline std::optional<std::string> readBody(const util::Context& ctx, ResponseWriter& w,
                                           Request& r) {
  auto [bodyCtx, cancel] = util::WithTimeout(ctx, kBodyReadLimit);
  auto body = http::ReadBody(bodyCtx, r, kMaxBodyBytes);
  cancel();
  if (body) return std::move(*body);
  if (util::Is(body.error(), http::ErrBodyTooLarge)) {
    writeErrorCode(w, 413, centerapi::kCodeBadRequest, body.error());
  } else {
    http::WritePlainError(w, 400, "400 Bad Request");
  }
  return std::nullopt;
}

// Reads and decodes a JSON body into `out`; answers 400 "bad_request" with
// the decoder's text (or readBody's failures) and returns false when it does
// not decode.
template <class T>
bool decodeBody(const util::Context& ctx, ResponseWriter& w, Request& r, T& out) {
  auto body = readBody(ctx, w, r);
  if (!body) return false;
  auto v = centerapi::FromJSON<T>(*body);
  if (!v) {
    writeErrorCode(w, 400, centerapi::kCodeBadRequest, v.error());
    return false;
  }
  out = std::move(*v);
  return true;
}

// The window and signature checks of a signed route, in that order; answers
// the failure and returns false.
inline bool checkSigned(ResponseWriter& w, int64_t timestamp, const std::string& pub,
                        const std::string& signature, const std::vector<std::string>& parts) {
  auto ts = centerapi::CheckTimestamp(timestamp, nowTime());
  if (!ts) {
    writeErrorCode(w, 400, centerapi::kCodeTimestampOutOfRange, ts.error());
    return false;
  }
  auto sig = centerapi::Verify(pub, signature, parts);
  if (!sig) {
    writeErrorCode(w, 401, centerapi::kCodeBadSignature, sig.error());
    return false;
  }
  return true;
}

// A signed body route: decode, window, signature.
template <class T, class PartsFn>
bool decodeSigned(const util::Context& ctx, ResponseWriter& w, Request& r, T& out,
                  const std::string T::*pubField, PartsFn parts) {
  if (!decodeBody(ctx, w, r, out)) return false;
  return checkSigned(w, out.timestamp, out.*pubField, out.signature, parts(out));
}

// A signed query route (key name, "timestamp", "signature"): parses the
// timestamp (400 "invalid timestamp"), then window and signature over the key
// and the timestamp text as received. Returns the key, or empty on failure.
// `between` are signed after the key and before the timestamp (a path ID).
inline bool checkSignedQuery(ResponseWriter& w, const Request& r, const std::string& keyName,
                             std::string& pub, const std::vector<std::string>& between = {}) {
  auto q = r.Query();
  pub = q.Get(keyName);
  std::string tsText = q.Get("timestamp");
  std::string_view digits = tsText;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);  // a leading '+' is allowed
  int64_t ts = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ts);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
      (tsText.size() > 1 && tsText[0] == '+' && tsText[1] == '-')) {
    writeErrorCode(w, 400, centerapi::kCodeBadRequest, Error::New("invalid timestamp"));
    return false;
  }
  std::vector<std::string> parts{pub};
  parts.insert(parts.end(), between.begin(), between.end());
  parts.push_back(tsText);
  return checkSigned(w, ts, pub, q.Get("signature"), parts);
}

}  // namespace lodestash::center
