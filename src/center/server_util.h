// Response writers and request checks shared by the center's handlers.
#pragma once

#include <algorithm>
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
#include "platform/platform.h"
#include "util/json.h"
#include "util/semaphore.h"

namespace lodestash::center {

using http::Request;
using http::ResponseWriter;

// The largest request body any route reads.
inline constexpr size_t kMaxBodyBytes = 16u << 20;
// How long reading one body may take in all: a client that sends its body
// a byte at a time holds a handler thread for no longer than this.
inline constexpr auto kBodyReadLimit = std::chrono::minutes(2);

// Request bodies being read and decoded, with their decoded values, hold at
// most about this much memory together. Each JSON route reserves its share
// before it reads: a few large bodies at once wait for each other instead of
// taking gigabytes, while small ones fit beside them.
inline constexpr size_t kBodyMemoryLimit = 512u << 20;

inline util::Semaphore& bodyMemory() {
  static util::Semaphore memory(kBodyMemoryLimit);
  return memory;
}

// A request's share of bodyMemory(), held while its body is read and
// decoded: its text (read, then copied into the decoded value) and what the
// parser may build from it; a body of unknown length may reach
// kMaxBodyBytes. A large share hands the memory it freed back to the
// system when it ends: each handler thread allocates from its own heap, and
// what one thread freed would otherwise stay resident beside the next
// thread's share.
class BodyMemoryShare {
 public:
  BodyMemoryShare(const util::Context& ctx, const Request& r)
      : size_(sizeFor(r)), slot_(bodyMemory(), ctx, size_) {}
  ~BodyMemoryShare() {
    if (slot_.Held() && size_ >= kGiveBackFrom) platform::ReleaseFreeMemory();
  }
  BodyMemoryShare(const BodyMemoryShare&) = delete;
  BodyMemoryShare& operator=(const BodyMemoryShare&) = delete;

  // False when the share did not come free before ctx ended.
  bool Held() const { return slot_.Held(); }

 private:
  static constexpr size_t kGiveBackFrom = 4u << 20;
  static size_t sizeFor(const Request& r) {
    uint64_t len = std::min<uint64_t>(r.contentLength.value_or(kMaxBodyBytes), kMaxBodyBytes);
    return static_cast<size_t>(len) * (2 + util::json::ParseLimits{}.memoryPerByte);
  }
  size_t size_;
  util::SemaphoreSlot slot_;
};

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

// Reads and decodes a JSON body into `out` within its share of
// bodyMemory(); answers 400 "bad_request" with the decoder's text (or
// readBody's failures), or 503 when its share did not come free within
// kBodyReadLimit, and returns false when it does not decode.
template <class T>
bool decodeBody(const util::Context& ctx, ResponseWriter& w, Request& r, T& out) {
  auto [waitCtx, cancel] = util::WithTimeout(ctx, kBodyReadLimit);
  BodyMemoryShare memory(waitCtx, r);
  cancel();
  if (!memory.Held()) {
    writeError(w, 503, Error::New("the center is busy with large requests: try again later"));
    return false;
  }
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
