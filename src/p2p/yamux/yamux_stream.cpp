// The stream half of yamux: buffers, windows and the stream's own state
// machine. Frames go out through the owning session.
#include <algorithm>
#include <cstring>

#include "p2p/core/stream_errors.h"
#include "p2p/yamux/yamux_session.h"

namespace lodestash::p2p {

using yamux::FrameHeader;
using yamux::FrameType;

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session, uint32_t id, uint32_t window)
    : session_(std::move(session)), id_(id), maxWindow_(window), recvWindow_(window),
      sendWindow_(window) {}

util::Result<size_t> YamuxStream::Read(const util::Context& ctx, std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  uint32_t credit = 0;
  size_t n = 0;
  {
    std::unique_lock lock(mu_);
    bool ready = ctx.Wait(cv_, lock, [&] {
      return buffered_ > 0 || recvClosed_ || reset_ || sessionClosed_ || readClosed_;
    });
    if (!ready) return *ctx.Err();
    if (reset_) return ErrStreamReset;
    if (readClosed_) return ErrStreamClosed;
    if (buffered_ == 0) {
      if (recvClosed_) return ErrEndOfStream;
      return ErrSessionClosed;
    }
    while (n < out.size() && !buf_.empty()) {
      Bytes& front = buf_.front();
      size_t take = std::min(out.size() - n, front.size() - bufOffset_);
      std::memcpy(out.data() + n, front.data() + bufOffset_, take);
      n += take;
      bufOffset_ += take;
      if (bufOffset_ == front.size()) {
        buf_.pop_front();
        bufOffset_ = 0;
      }
    }
    buffered_ -= n;
    session_->buffered_ -= n;
    uncredited_ += static_cast<uint32_t>(n);
    // Return the consumed bytes as window once half of it is used up, so the
    // sender keeps data in flight without a window update per frame.
    if (!recvClosed_ && !sessionClosed_ && uncredited_ >= maxWindow_ / 2) {
      credit = uncredited_;
      uncredited_ = 0;
      recvWindow_ += credit;
    }
  }
  if (credit > 0) {
    (void)session_->writeFrame(session_->ctx_,
                               FrameHeader{FrameType::WindowUpdate, 0, id_, credit});
  }
  return n;
}

util::Status YamuxStream::Write(const util::Context& ctx, ByteView data) {
  while (!data.empty()) {
    uint32_t n = 0;
    {
      std::unique_lock lock(mu_);
      bool ready = ctx.Wait(cv_, lock, [&] {
        return sendWindow_ > 0 || reset_ || sendClosed_ || sessionClosed_;
      });
      if (!ready) return *ctx.Err();
      if (reset_) return ErrStreamReset;
      if (sessionClosed_) return ErrSessionClosed;
      if (sendClosed_) return ErrStreamClosed;
      n = static_cast<uint32_t>(
          std::min<size_t>({data.size(), sendWindow_, session_->cfg_.maxFramePayload}));
      sendWindow_ -= n;
    }
    auto st = session_->writeFrame(ctx, FrameHeader{FrameType::Data, 0, id_, n},
                                   data.first(n));
    if (!st) {
      std::lock_guard lock(mu_);
      sendWindow_ += n;
      return st.error();
    }
    data = data.subspan(n);
  }
  return util::Ok();
}

util::Status YamuxStream::CloseWrite() {
  bool done = false;
  {
    std::lock_guard lock(mu_);
    if (reset_) return ErrStreamReset;
    if (sendClosed_) return util::Ok();
    if (sessionClosed_) return ErrSessionClosed;
    sendClosed_ = true;
    done = recvClosed_;
    cv_.notify_all();
  }
  auto st = session_->writeFrame(session_->ctx_,
                                 FrameHeader{FrameType::WindowUpdate, yamux::kFlagFin, id_, 0});
  if (done) session_->removeStream(id_);
  return st;
}

void YamuxStream::Close() {
  (void)CloseWrite();
  bool done = false;
  {
    std::lock_guard lock(mu_);
    if (reset_) return;
    readClosed_ = true;
    session_->buffered_ -= buffered_;
    buffered_ = 0;
    buf_.clear();
    bufOffset_ = 0;
    done = recvClosed_;
    cv_.notify_all();
  }
  if (done) session_->removeStream(id_);
}

void YamuxStream::Reset() {
  {
    std::lock_guard lock(mu_);
    if (reset_ || (sendClosed_ && recvClosed_) || sessionClosed_) return;
    reset_ = true;
    session_->buffered_ -= buffered_;
    buffered_ = 0;
    buf_.clear();
    bufOffset_ = 0;
    cv_.notify_all();
  }
  // Queued rather than written here: Reset may run on the reader thread.
  session_->queueControl(FrameHeader{FrameType::WindowUpdate, yamux::kFlagRst, id_, 0});
  session_->removeStream(id_);
}

YamuxStream::Push YamuxStream::pushData(Bytes data) {
  std::lock_guard lock(mu_);
  if (data.size() > recvWindow_) return Push::WindowExceeded;
  recvWindow_ -= static_cast<uint32_t>(data.size());
  if (reset_ || readClosed_ || recvClosed_ || data.empty()) return Push::Discarded;
  if (session_->buffered_ + data.size() > session_->cfg_.maxBufferedBytes) {
    return Push::SessionFull;
  }
  buffered_ += data.size();
  session_->buffered_ += data.size();
  buf_.push_back(std::move(data));
  cv_.notify_all();
  return Push::Ok;
}

void YamuxStream::onWindowUpdate(uint32_t delta) {
  std::lock_guard lock(mu_);
  uint64_t w = uint64_t{sendWindow_} + delta;
  sendWindow_ = static_cast<uint32_t>(std::min<uint64_t>(w, UINT32_MAX));
  cv_.notify_all();
}

bool YamuxStream::onRemoteClose() {
  std::lock_guard lock(mu_);
  recvClosed_ = true;
  cv_.notify_all();
  return sendClosed_;
}

void YamuxStream::onRemoteReset() {
  std::lock_guard lock(mu_);
  reset_ = true;
  session_->buffered_ -= buffered_;
  buffered_ = 0;
  buf_.clear();
  bufOffset_ = 0;
  cv_.notify_all();
}

void YamuxStream::onSessionClosed() {
  std::lock_guard lock(mu_);
  sessionClosed_ = true;
  cv_.notify_all();
}

}  // namespace lodestash::p2p
