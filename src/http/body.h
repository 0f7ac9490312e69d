// Streaming bodies: the reader a handler gets for a request's body (and the
// multipart parser for each part), and the helper that reads a whole body
// under a cap for routes that take small JSON documents.
//
// End of a body is an error value, never a successful read of 0 bytes, so a
// loop that reads while Read succeeds always ends:
//
//   for (;;) {
//     auto n = body.Read(ctx, buf);
//     if (!n) return util::Is(n.error(), ErrEndOfBody) ? Done() : Fail(n.error());
//     Consume(std::span(buf).first(*n));
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace lodestash::http {

// Returned by BodyReader::Read once every byte of the body has been read,
// and again on every later call.
inline const util::Error ErrEndOfBody = util::Error::New("EOF");

// The body ended (the client closed the connection, or a multipart part was
// cut off) before its declared or framed end. Never caused by ErrEndOfBody:
// a truncated body must not pass for a complete one.
inline const util::Error ErrUnexpectedEnd = util::Error::New("unexpected EOF");

// The body is larger than the reader was allowed to take (ReadAll's cap).
inline const util::Error ErrBodyTooLarge = util::Error::New("http: request body too large");

// The body's framing is broken (a bad chunk header, a malformed multipart
// document). Callers usually answer 400.
inline const util::Error ErrMalformedBody = util::Error::New("http: malformed request body");

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Waits for data and copies at least one and at most buf.size() bytes into
  // `buf`, returning how many. Fails with ErrEndOfBody at the end, with the
  // context's error when ctx ends first, or with the reader's own errors
  // (ErrUnexpectedEnd, ErrMalformedBody, a read timeout, ...); after a
  // failure every later call fails the same way. Never returns 0 for a
  // non-empty `buf`; an empty `buf` returns 0 at once.
  virtual util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) = 0;
};

// A reader over bytes held in memory (the body of a test request, a part
// already read). Does not own the bytes: `data` must outlive the reader.
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string_view data) : data_(data) {}
  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override;

 private:
  std::string_view data_;
};

// Reads `body` to its end and returns it. More than `maxBytes` fails with
// ErrBodyTooLarge after reading at most maxBytes + 1 bytes; other errors are
// returned as Read gave them (ErrEndOfBody is the normal end here, not an
// error).
util::Result<std::string> ReadAll(const util::Context& ctx, BodyReader& body, size_t maxBytes);

}  // namespace lodestash::http
