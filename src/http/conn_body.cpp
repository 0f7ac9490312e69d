#include "http/conn_body.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/error.hpp>

namespace lodestash::http::detail {

namespace bhttp = boost::beast::http;

namespace {
constexpr size_t kReadRoom = 64u << 10;
}

ConnBody::ConnBody(PollStream& stream, boost::beast::flat_buffer& buf, RequestParser& parser,
                   ConnBodyOptions opts)
    : stream_(stream), buf_(buf), parser_(parser), opts_(std::move(opts)) {
  if (parser_.is_done()) finish();
}

void ConnBody::finish() {
  if (done_) return;
  done_ = true;
  if (opts_.onComplete) opts_.onComplete();
}

std::optional<uint64_t> ConnBody::Remaining() const {
  if (done_) return 0;
  auto n = parser_.content_length_remaining();
  if (!n) return std::nullopt;
  return *n;
}

void ConnBody::Close() {
  if (!failed_ && !done_) failed_ = ErrBodyClosed;
}

util::Result<size_t> ConnBody::Read(const util::Context& ctx, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (failed_) return *failed_;
  if (done_) return ErrEndOfBody;
  if (auto err = ctx.Err()) return *err;
  if (opts_.expectContinue && !continueSent_) {
    // The client holds the body back until told to go on; tell it on the
    // first read, so a handler that refuses the request never receives it.
    continueSent_ = true;
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    bindWaits(ctx);
    boost::system::error_code ec;
    boost::asio::write(stream_, boost::asio::buffer(kContinue, sizeof(kContinue) - 1), ec);
    if (ec) {
      failed_ = ctx.Done() ? *ctx.Err() : util::Errorf("http: send 100 Continue: {}", ec.message());
      return *failed_;
    }
  }
  auto n = readSome(ctx, buf);
  if (!n) {
    // A context that ended leaves the connection mid-body: unusable.
    failed_ = n.error();
  }
  return n;
}

void ConnBody::bindWaits(const util::Context& ctx) {
  stream_.wakeFd = [ctx] { return ctx.WakeFd(); };
  stream_.timeoutMs = [ctx, limit = opts_.readTimeoutMs] {
    int c = ctx.PollTimeoutMs();
    return limit < 0 ? c : c < 0 ? limit : std::min(c, limit);
  };
}

util::Result<size_t> ConnBody::readSome(const util::Context& ctx, std::span<uint8_t> buf) {
  bindWaits(ctx);
  // Beast reads only into the room the buffer has: without this a body
  // arrives a few hundred bytes per system call. Taken when a body is read,
  // so idle connections do not hold it.
  if (buf_.capacity() < kReadRoom) buf_.reserve(kReadRoom);
  for (;;) {
    auto& body = parser_.get().body();
    body.data = buf.data();
    body.size = buf.size();
    boost::system::error_code ec;
    bhttp::read_some(stream_, buf_, parser_, ec);
    size_t got = buf.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      if (ctx.Done()) return *ctx.Err();
      if (ec == boost::asio::error::timed_out) return ErrBodyReadTimeout;
      if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
          ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) {
        return util::Error::WithCause(
            fmt::format("http: read body: {}", ErrUnexpectedEnd.Message()), ErrUnexpectedEnd);
      }
      if (ec.category() == make_error_code(bhttp::error::bad_chunk).category()) {
        return util::Error::WithCause(
            fmt::format("{}: {}", ErrMalformedBody.Message(), ec.message()), ErrMalformedBody);
      }
      return util::Errorf("http: read body: {}", ec.message());
    }
    if (parser_.is_done()) finish();
    if (got > 0) return got;
    if (done_) return ErrEndOfBody;
  }
}

bool ConnBody::Discard(const util::Context& ctx, uint64_t limit) {
  uint8_t sink[16384];
  uint64_t dropped = 0;
  while (!done_) {
    if (failed_ || dropped > limit) return false;
    auto n = Read(ctx, sink);
    if (!n) return util::Is(n.error(), ErrEndOfBody);
    dropped += *n;
  }
  return true;
}

}  // namespace lodestash::http::detail
