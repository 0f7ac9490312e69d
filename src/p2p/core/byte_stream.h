// ByteStream: the two calls that protocol negotiation and framing need from a
// reliable byte stream. Conn (a TCP socket or a secured channel) and the
// multiplexer's streams both offer them, so multistream-select and other
// framing code is written once against this interface.
//
// End of stream is an error value, never a successful read of 0 bytes, so a
// loop that reads while Read succeeds always ends:
//
//   for (;;) {
//     auto n = s.Read(ctx, buf);
//     if (!n) return util::Is(n.error(), ErrEndOfStream) ? Done() : Fail(n.error());
//     Consume(buf.first(*n));
//   }
#pragma once

#include <cstddef>
#include <span>

#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p {

// Returned by Read once the remote has ended its side cleanly and every byte
// it sent has been read; every later Read returns it again. Its text is the
// "EOF" that request framing reports for a stream ending before any message.
inline const util::Error ErrEndOfStream = util::Error::New("EOF");

// Returned by the readers of whole messages (ReadExactly, length-prefixed and
// multistream messages, Noise frames) when the stream ends inside a message.
// Deliberately not caused by ErrEndOfStream: a truncated message must never
// pass for a clean end.
inline const util::Error ErrUnexpectedEof = util::Error::New("unexpected end of stream");

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Waits until data is available and copies at least one and at most
  // buf.size() bytes into `buf`, returning how many. Fails with
  // ErrEndOfStream after the remote's clean end (see above), with the
  // context's error when ctx ends first, or with the implementation's own
  // errors (closed, reset). Never returns 0 for a non-empty `buf`; an empty
  // `buf` returns 0 at once without waiting.
  virtual util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) = 0;
  // Writes all of `data`.
  virtual util::Status Write(const util::Context& ctx, ByteView data) = 0;
};

// Adapts any object with matching Read/Write members (a yamux stream, a test
// double) to ByteStream without changing its type.
template <class T>
class ByteStreamRef final : public ByteStream {
 public:
  explicit ByteStreamRef(T& target) : t_(target) {}
  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override {
    return t_.Read(ctx, buf);
  }
  util::Status Write(const util::Context& ctx, ByteView data) override {
    return t_.Write(ctx, data);
  }

 private:
  T& t_;
};

// Reads exactly buf.size() bytes. An end of stream before the last byte
// (even before the first) is ErrUnexpectedEof; other errors are returned as
// Read gave them. On failure the contents of `buf` are unspecified.
inline util::Status ReadExactly(const util::Context& ctx, ByteStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(ctx, buf.subspan(got));
    if (!n) return util::Is(n.error(), ErrEndOfStream) ? ErrUnexpectedEof : n.error();
    got += *n;
  }
  return util::Ok();
}

}  // namespace lodestash::p2p
