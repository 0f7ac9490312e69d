// Internal: the response writer the server hands to a handler. It holds the
// answer back while it is small (so it goes out with a Content-Length, head
// and body in one segment) and streams it once it grows, with the handler's
// Content-Length or with chunked transfer coding. See ResponseWriter in
// request.h for the contract the handler sees.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/conn_body.h"
#include "http/poll_stream.h"
#include "http/request.h"
#include "util/context.h"

namespace lodestash::http::detail {

struct ConnWriterOptions {
  bool head = false;        // a HEAD request: the head only
  int version = 11;         // the request's HTTP version
  bool keepAlive = true;    // the client allows another request on the connection
  int writeTimeoutMs = -1;  // one wait for the client to take bytes
  // Asked when the head goes out: whether the server is shutting down.
  std::function<bool()> serverClosing;
};

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate();

// Used by the connection's thread only.
class ConnWriter final : public ResponseWriter {
 public:
  // `requestCtx` is the handler's context (what is left of the body is
  // drained under it); writes wait under `ioCtx` (the server's lifetime), so
  // that a client that half-closed its side still gets its answer. `cancel`
  // ends the request's context when the connection breaks. `stream` and
  // `body` must outlive the writer.
  ConnWriter(PollStream& stream, ConnBody& body, util::Context requestCtx, util::Context ioCtx,
             util::CancelFunc cancel, ConnWriterOptions opts);

  void SetHeader(std::string_view name, std::string value) override;
  std::string GetHeader(std::string_view name) const override;
  void WriteHeader(int status) override;
  util::Status Write(std::string_view data) override;
  util::Status Flush() override;

  // Completes the answer once the handler returned: sends what is held back
  // and ends the body's framing. True when the connection may carry another
  // request.
  bool Finish();
  // For a handler that threw: an answer not yet sent becomes a plain 500;
  // one already under way is cut off (its connection closes).
  void Fail();

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  util::Status commit(bool final);
  bool settleBody();
  util::Status writeBody(std::string_view data);
  util::Status send(std::string_view a, std::string_view b = {}, std::string_view c = {});

  PollStream& stream_;
  ConnBody& body_;
  util::Context ctx_;
  util::Context ioCtx_;
  util::CancelFunc cancel_;
  ConnWriterOptions opts_;

  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 200;
  bool statusSet_ = false;
  bool committed_ = false;
  bool close_ = false;                // the connection ends after this answer
  bool aborted_ = false;              // the answer is cut off: never complete its framing
  std::string pending_;               // body bytes held back before the head goes out
  uint64_t written_ = 0;              // body bytes accepted from the handler
  uint64_t sent_ = 0;                 // body bytes sent (framing excluded)
  std::optional<uint64_t> declared_;  // the handler's Content-Length
  Framing framing_ = Framing::kNone;
  std::optional<util::Error> failed_;
};

}  // namespace lodestash::http::detail
