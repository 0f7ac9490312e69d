// ByteStream: the two calls that protocol negotiation and framing need from a
// reliable byte stream. Conn (a TCP socket or a secured channel) and the
// multiplexer's streams both offer them, so multistream-select and other
// framing code is written once against this interface.
#pragma once

#include <cstddef>
#include <span>

#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into `buf` (0 means the peer closed its side).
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

inline const util::Error ErrUnexpectedEof = util::Error::New("unexpected end of stream");

// Reads exactly buf.size() bytes; an early end is ErrUnexpectedEof.
inline util::Status ReadExactly(const util::Context& ctx, ByteStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    LS_TRY(size_t n, s.Read(ctx, buf.subspan(got)));
    if (n == 0) return ErrUnexpectedEof;
    got += n;
  }
  return util::Ok();
}

}  // namespace lodestash::p2p
