// One stream carries exactly one request and one response, each a JSON text
// followed by a line feed. The asking side writes its request and half-closes;
// the answering side reads one JSON value (not waiting for the end of the
// stream, ignoring anything after the value), writes its response and closes.
//
//   asking side:    WriteRequest(ctx, *s, req);  ReadResponse(ctx, *s, &resp);
//   answering side: ReadRequest(ctx, *s, &req);  WriteResponse(ctx, *s, resp);
//
// Each message is read under the limit of the stream's exchange
// (limits.h): a larger one fails with ErrMessageTooLarge once the limit is
// reached, before the rest is buffered.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "p2p/core/length_prefixed.h"
#include "p2p/core/stream.h"
#include "protocol/limits.h"
#include "protocol/messages.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::protocol {

// A message over the limit: the same value the p2p layer's length-prefixed
// reads return, so callers test for one value whichever layer refused it.
inline const util::Error& ErrMessageTooLarge = p2p::ErrMessageTooLarge;

// A read buffer. The process keeps a few released ones (each up to a block
// message's size) for the next messages, so a reader going through block
// after block does not map fresh pages for every message, while a burst over
// many threads leaves no more than those few behind.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  size_t cap = 0;
};

// The bytes of one JSON value read from a stream (plus whatever followed it
// in the same read), and where the value ends.
class RawMessage {
 public:
  RawMessage(ReadBuffer buf, size_t end) : buf_(std::move(buf)), end_(end) {}
  ~RawMessage();
  RawMessage(RawMessage&&) = default;
  RawMessage& operator=(RawMessage&&) = default;
  std::string_view Text() const { return {buf_.data.get(), end_}; }

 private:
  ReadBuffer buf_;
  size_t end_;
};

// Reads until the first JSON value is complete. The buffer grows with the
// bytes received (doubling, never past maxBytes); a value of maxBytes bytes
// is still read. Errors: p2p::ErrEndOfStream ("EOF") when the stream ends before
// any value, "unexpected EOF" (caused by p2p::ErrUnexpectedEof) when it ends
// inside one, ErrMessageTooLarge when maxBytes arrived without the value
// ending, the scanner's error for bytes that
// cannot start a value, or the stream's own error.
util::Result<RawMessage> ReadMessage(const util::Context& ctx, p2p::Stream& s, size_t maxBytes);

// Writes text and a line feed, then half-closes. A failed write is
// "encode request: %w"; a failed half-close is returned as it is. On failure
// the stream is reset.
util::Status WriteRequestText(const util::Context& ctx, p2p::Stream& s, std::string text);
// Writes text and a line feed, then closes the stream. A failed write resets
// the stream and is "encode response: %w".
util::Status WriteResponseText(const util::Context& ctx, p2p::Stream& s, std::string text);

template <class M>
util::Status WriteRequest(const util::Context& ctx, p2p::Stream& s, const M& msg) {
  return WriteRequestText(ctx, s, Encode(msg));
}

// Reads and decodes one request under LimitsFor(s.Protocol()): at most
// `request` bytes, all of them within `requestTimeout` (a peer trickling a
// request cannot hold the answering side for longer). On failure the
// answering side logs, resets the stream and answers nothing.
template <class M>
util::Status ReadRequest(const util::Context& ctx, p2p::Stream& s, M* msg) {
  MessageLimits lim = LimitsFor(s.Protocol());
  auto [rctx, cancel] = util::WithTimeout(ctx, lim.requestTimeout);
  auto raw = ReadMessage(rctx, s, lim.request);
  cancel();
  if (!raw) return raw.error();
  return Decode(raw->Text(), msg);
}

template <class M>
util::Status WriteResponse(const util::Context& ctx, p2p::Stream& s, const M& msg) {
  return WriteResponseText(ctx, s, Encode(msg));
}

// Reads and decodes the response under LimitsFor(s.Protocol()).response,
// then closes the stream whatever happened.
template <class M>
util::Status ReadResponse(const util::Context& ctx, p2p::Stream& s, M* msg) {
  util::Status st;
  auto raw = ReadMessage(ctx, s, LimitsFor(s.Protocol()).response);
  if (raw) {
    st = Decode(raw->Text(), msg);
  } else {
    st = raw.error();
  }
  s.Close();
  return st;
}

}  // namespace lodestash::protocol
