// Beast-free request and response types shared by the HTTP server, the router
// and every handler (center API, web UI).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct Request {
  std::string method;
  std::string target;     // as received: path plus optional "?query"
  std::string path;       // decoded path, without the query
  std::string rawPath;    // path as received (still escaped)
  std::string rawQuery;   // text after '?', undecoded
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string remoteAddr;  // "host:port" of the peer
  std::map<std::string, std::string> pathParams;  // filled by the router

  // First header with that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  QueryValues Query() const { return ParseQuery(rawQuery); }
  std::string PathValue(const std::string& name) const {
    auto it = pathParams.find(name);
    return it == pathParams.end() ? std::string() : it->second;
  }
};

// The handler's view of the response. Headers may be set until the first
// WriteHeader or Write; the status defaults to 200. The body is collected and
// sent with a Content-Length once the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string_view name, std::string value) = 0;
  virtual std::string GetHeader(std::string_view name) const = 0;
  // The first call wins; later calls are ignored (as in Go).
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Plain-text answer with Go's header set ("text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff"), the text followed by a newline.
void WritePlainError(ResponseWriter& w, int status, std::string_view text);

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace lodestash::http
