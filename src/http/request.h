// Beast-free request and response types shared by the HTTP server, the router
// and every handler (center API, web UI): the request with its streaming
// body, the response writer, the handler signature, query and path escapes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::http {

// Decoded query parameters in the order they appeared; Get returns the first
// value of a key, as Go's url.Values.Get does.
class QueryValues {
 public:
  void Add(std::string key, std::string value) {
    items_.emplace_back(std::move(key), std::move(value));
  }
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

  // Standard form encoding with the keys in sorted order (stable for equal
  // keys): "a=1&b=x%2Cy". Spaces become '+'.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Parses an application/x-www-form-urlencoded query: pairs split at '&', '+'
// read as a space, percent escapes decoded. Pairs with a bad escape or a ';'
// are skipped, as Go's ParseQuery skips them.
QueryValues ParseQuery(std::string_view raw);

// Percent-decoding. `plusIsSpace` for query components; false on a bad escape.
bool Unescape(std::string_view in, bool plusIsSpace, std::string& out);
// Escapes a value for use as one path segment (Go's url.PathEscape).
std::string PathEscape(std::string_view s);
// Escapes a query component (Go's url.QueryEscape).
std::string QueryEscape(std::string_view s);

// One request as a handler sees it: the head, parsed and decoded, and a
// reader for the body. The body is streamed from the connection as the
// handler reads it; nothing of it is buffered beforehand.
struct Request {
  std::string method;
  std::string target;    // as received: path plus optional "?query"
  std::string path;      // decoded path, without the query
  std::string rawPath;   // path as received (still escaped)
  std::string rawQuery;  // text after '?', undecoded
  int version = 11;      // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string remoteAddr;                                    // "host:port" of the peer
  std::map<std::string, std::string> pathParams;             // filled by the router
  // The body's length as the client declared it in Content-Length: 0 when
  // the request has no body, unset when the length is not known ahead
  // (chunked transfer coding). Only a claim until the body has been read.
  std::optional<uint64_t> contentLength = 0;
  // The body. Never null inside a handler; owned by the server (or by the
  // test that built the request) and valid until the handler returns. Once
  // the answer's head has been sent the body can no longer be read: what the
  // handler left unread is then discarded or the connection is closed.
  BodyReader* body = nullptr;

  // First header with that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  QueryValues Query() const { return ParseQuery(rawQuery); }
  std::string PathValue(const std::string& name) const {
    auto it = pathParams.find(name);
    return it == pathParams.end() ? std::string() : it->second;
  }
};

// Reads the whole body of `r` for routes that take a small document. A
// declared Content-Length over `maxBytes` fails with ErrBodyTooLarge before a
// byte is read (so a client waiting for "100 Continue" never sends the
// body); a body without a declared length fails as soon as it passes the
// cap. Other failures are ReadAll's.
util::Result<std::string> ReadBody(const util::Context& ctx, Request& r, size_t maxBytes);

// The handler's view of the response. Headers may be set until the head is
// sent; the status defaults to 200. Written bytes are held back (up to an
// internal buffer of some tens of KiB) until the handler returns, calls
// Flush, or writes more than the buffer holds:
//   - an answer that fits the buffer is sent with a Content-Length;
//   - a longer one is streamed: with the handler's own Content-Length when it
//     set one (writing past it fails with ErrContentLength), otherwise with
//     chunked transfer coding (close-delimited for HTTP/1.0 clients).
// Answers to HEAD requests send the head only (body writes are counted for
// the Content-Length and discarded); 1xx, 204 and 304 answers carry no body.
// A ResponseWriter is used by one handler thread; it is not thread-safe.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Replaces (or adds) a header. Ignored once the head has been sent.
  virtual void SetHeader(std::string_view name, std::string value) = 0;
  virtual std::string GetHeader(std::string_view name) const = 0;
  // Chooses the status. The first call wins; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (choosing status 200 when none was chosen). Fails once
  // the connection broke or the client went away (the request's context
  // then ends too), when more is written than a declared Content-Length
  // allows, or when the status allows no body (ErrBodyNotAllowed). After a
  // failure nothing more is sent.
  virtual util::Status Write(std::string_view data) = 0;
  // Sends the head, if not yet sent, and everything held back, at once.
  virtual util::Status Flush() = 0;
};

// Written more than the Content-Length the handler declared.
inline const util::Error ErrContentLength =
    util::Error::New("http: wrote more than the declared Content-Length");
// A body written to an answer whose status has none (1xx, 204, 304).
inline const util::Error ErrBodyNotAllowed =
    util::Error::New("http: request method or response status code does not allow body");

// Handlers get the request's context first: it ends when the client goes
// away, when the server stops (its shutdown grace period has passed), or
// when the handler returns. Handlers run on the server's connection
// threads, one request per thread at a time.
using Handler = std::function<void(const util::Context& ctx, ResponseWriter&, Request&)>;

// Plain-text answer with Go's header set ("text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff"), the text followed by a newline.
void WritePlainError(ResponseWriter& w, int status, std::string_view text);

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace lodestash::http
