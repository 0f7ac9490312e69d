// Internal: the body reader the server hands to a handler, streaming the
// request body straight from the connection through Beast's parser into the
// handler's buffer. Nothing of the body is held beyond the connection's
// bounded read buffer.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <functional>
#include <optional>

#include "http/body.h"
#include "http/poll_stream.h"
#include "util/context.h"

namespace lodestash::http::detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// A read wait of the body took longer than the server's read timeout.
inline const util::Error ErrBodyReadTimeout = util::Error::New("http: body read timed out");
// The handler read after the answer's head was sent.
inline const util::Error ErrBodyClosed = util::Error::New("http: invalid Read on closed Body");

struct ConnBodyOptions {
  int readTimeoutMs = -1;       // one wait for body bytes; -1 for none
  bool expectContinue = false;  // the client waits for "100 Continue" first
  // Called once, when the body has been read to its end.
  std::function<void()> onComplete;
};

// Used by the connection's thread only (the handler runs on it).
class ConnBody final : public BodyReader {
 public:
  ConnBody(PollStream& stream, boost::beast::flat_buffer& buf, RequestParser& parser,
           ConnBodyOptions opts);

  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override;

  // Whether every byte of the body has been read.
  bool Done() const { return done_; }
  // Whether a read failed (the connection cannot carry another request).
  bool Failed() const { return failed_.has_value(); }
  // The client waits for "100 Continue", which was never sent, so it has not
  // sent the body: the connection cannot be reused without reading it.
  bool ContinueOwed() const { return opts_.expectContinue && !continueSent_ && !done_; }
  // Bytes still to come under a declared Content-Length; unset for a
  // chunked body.
  std::optional<uint64_t> Remaining() const;
  // Reads and drops what is left of the body, up to `limit` bytes; true when
  // the body ended within them.
  bool Discard(const util::Context& ctx, uint64_t limit);
  // Ends reading: later reads fail with ErrBodyClosed.
  void Close();

 private:
  util::Result<size_t> readSome(const util::Context& ctx, std::span<uint8_t> buf);
  // Makes the stream's waits end with ctx and after the read timeout.
  void bindWaits(const util::Context& ctx);
  void finish();

  PollStream& stream_;
  boost::beast::flat_buffer& buf_;
  RequestParser& parser_;
  ConnBodyOptions opts_;
  bool done_ = false;
  bool continueSent_ = false;
  std::optional<util::Error> failed_;
};

}  // namespace lodestash::http::detail
