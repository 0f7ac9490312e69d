// The stream half of yamux: buffers, windows and the stream's own state
// machine. Frames go out through the owning session.
#include <algorithm>
#include <cstring>

#include "p2p/core/stream_errors.h"
#include "p2p/yamux/yamux_session.h"

namespace lodestash::p2p {

using yamux::FrameHeader;
using yamux::FrameType;

namespace {
// What one buffered chunk costs beyond its bytes: its deque slot and the
// allocator's header, rounded up.
constexpr size_t kChunkOverhead = 64;
// Payloads up to this size are copied into packed chunks of kPackedChunk
// bytes rather than kept in an allocation of their own, so a peer sending
// one-byte frames costs about one byte per byte.
constexpr size_t kSmallPayload = 1024;
constexpr size_t kPackedChunk = 4096;

size_t costOf(const YamuxChunk& chunk) { return chunk.capacity() + kChunkOverhead; }
}  // namespace

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session, uint32_t id, uint32_t window)
    : session_(std::move(session)),
      id_(id),
      maxWindow_(window),
      recvWindow_(window),
      sendWindow_(window) {}

YamuxStream::~YamuxStream() {
  // Data nobody read any more (the session ended first) gives its memory
  // back to the budgets with the last reference.
  if (charged_ > 0) {
    session_->charged_ -= charged_;
    if (session_->cfg_.hostBudget) session_->cfg_.hostBudget->Release(charged_);
  }
}

util::Result<size_t> YamuxStream::Read(const util::Context& ctx, std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  uint32_t credit = 0;
  size_t n = 0;
  {
    std::unique_lock lock(mu_);
    bool ready = ctx.Wait(cv_, lock, [&] { return readableLocked(); });
    if (!ready) return *ctx.Err();
    if (reset_) return ErrStreamReset;
    if (readClosed_) return ErrStreamClosed;
    if (buffered_ == 0) {
      if (recvClosed_) return ErrEndOfStream;
      return ErrSessionClosed;
    }
    while (n < out.size() && !buf_.empty()) {
      YamuxChunk& front = buf_.front();
      size_t take = std::min(out.size() - n, front.size());
      std::memcpy(out.data() + n, front.data(), take);
      n += take;
      front.Consume(take);
      if (front.size() == 0) {
        size_t cost = costOf(front);
        charged_ -= cost;
        session_->charged_ -= cost;
        if (session_->cfg_.hostBudget) session_->cfg_.hostBudget->Release(cost);
        session_->recycle(std::move(front));
        buf_.pop_front();
      }
    }
    buffered_ -= n;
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
    size_t n = 0;
    {
      std::unique_lock lock(mu_);
      // Bounded on its own, whatever the context allows: a remote that never
      // opens the window must not hold the writer for good.
      auto until = util::Clock::now() + session_->cfg_.streamWriteTimeout;
      bool ready = cv_.wait_until(lock, ctx.Token(), until, [&] {
        return sendWindow_ > 0 || reset_ || sendClosed_ || sessionClosed_;
      });
      if (!ready) {
        if (ctx.Done()) return *ctx.Err();
        return ErrWriteTimeout;
      }
      if (reset_) return ErrStreamReset;
      if (sessionClosed_) return ErrSessionClosed;
      if (sendClosed_) return ErrStreamClosed;
      // All the window allows, in frames sent with one connection write.
      n = std::min<size_t>({data.size(), sendWindow_, YamuxSession::kWriteBatch});
      sendWindow_ -= static_cast<uint32_t>(n);
    }
    auto st = session_->writeData(ctx, id_, data.first(n));
    if (!st) {
      std::lock_guard lock(mu_);
      sendWindow_ += static_cast<uint32_t>(n);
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
  std::function<void()> readable;
  {
    std::lock_guard lock(mu_);
    if (reset_) return;
    readClosed_ = true;
    dropBufferLocked();
    done = recvClosed_;
    readable = takeReadableLocked();
    cv_.notify_all();
  }
  if (readable) readable();
  if (done) session_->removeStream(id_);
}

void YamuxStream::Reset() {
  std::function<void()> readable;
  {
    std::lock_guard lock(mu_);
    if (reset_ || (sendClosed_ && recvClosed_) || sessionClosed_) return;
    reset_ = true;
    dropBufferLocked();
    readable = takeReadableLocked();
    cv_.notify_all();
  }
  if (readable) readable();
  // Queued rather than written here: Reset may run on the reader thread.
  session_->queueControl(FrameHeader{FrameType::WindowUpdate, yamux::kFlagRst, id_, 0});
  session_->removeStream(id_);
}

void YamuxStream::dropBufferLocked() {
  if (charged_ > 0) {
    session_->charged_ -= charged_;
    if (session_->cfg_.hostBudget) session_->cfg_.hostBudget->Release(charged_);
  }
  charged_ = 0;
  buffered_ = 0;
  std::deque<YamuxChunk>().swap(buf_);  // clear() would keep the deque's blocks
}

std::function<void()> YamuxStream::takeReadableLocked() {
  if (!readable_ || !readableLocked()) return nullptr;
  return std::exchange(readable_, nullptr);
}

void YamuxStream::OnReadable(std::function<void()> cb) {
  {
    std::lock_guard lock(mu_);
    if (!readableLocked()) {
      readable_ = std::move(cb);
      return;
    }
    readable_ = nullptr;
  }
  if (cb) cb();
}

size_t YamuxStream::Buffered() const {
  std::lock_guard lock(mu_);
  return buffered_;
}

YamuxStream::Push YamuxStream::pushData(ByteView data, YamuxChunk* own) {
  std::function<void()> readable;
  {
    std::lock_guard lock(mu_);
    if (data.size() > recvWindow_) return Push::WindowExceeded;
    recvWindow_ -= static_cast<uint32_t>(data.size());
    if (reset_ || readClosed_ || recvClosed_ || data.empty()) return Push::Discarded;
    size_t n = data.size();
    bool intoLast = !own && n <= kSmallPayload && !buf_.empty() && buf_.back().room().size() >= n;
    if (intoLast) {
      buf_.back().Append(data);
    } else {
      // A new chunk: count what it will occupy before taking it.
      size_t cap = own ? own->capacity() : n <= kSmallPayload ? kPackedChunk : n;
      size_t cost = cap + kChunkOverhead;
      const YamuxConfig& cfg = session_->cfg_;
      if (session_->charged_.load() + cost > cfg.maxBufferedBytes) return Push::SessionFull;
      if (cfg.hostBudget && !cfg.hostBudget->TryCharge(cost)) return Push::HostFull;
      if (own) {
        buf_.push_back(std::move(*own));
      } else {
        YamuxChunk chunk(cap);
        chunk.Append(data);
        buf_.push_back(std::move(chunk));
      }
      charged_ += cost;
      session_->charged_ += cost;
    }
    buffered_ += n;
    readable = takeReadableLocked();
    cv_.notify_all();
  }
  if (readable) readable();
  return Push::Ok;
}

void YamuxStream::onWindowUpdate(uint32_t delta) {
  std::lock_guard lock(mu_);
  uint64_t w = uint64_t{sendWindow_} + delta;
  sendWindow_ = static_cast<uint32_t>(std::min<uint64_t>(w, UINT32_MAX));
  cv_.notify_all();
}

bool YamuxStream::onRemoteClose() {
  std::function<void()> readable;
  bool both;
  {
    std::lock_guard lock(mu_);
    recvClosed_ = true;
    both = sendClosed_;
    readable = takeReadableLocked();
    cv_.notify_all();
  }
  if (readable) readable();
  return both;
}

void YamuxStream::onRemoteReset() {
  std::function<void()> readable;
  {
    std::lock_guard lock(mu_);
    reset_ = true;
    dropBufferLocked();
    readable = takeReadableLocked();
    cv_.notify_all();
  }
  if (readable) readable();
}

void YamuxStream::onSessionClosed() {
  std::function<void()> readable;
  {
    std::lock_guard lock(mu_);
    sessionClosed_ = true;
    // Nobody can send more; what is buffered stays readable, but it no
    // longer counts against the host's budget once the session is gone.
    readable = takeReadableLocked();
    cv_.notify_all();
  }
  if (readable) readable();
}

}  // namespace lodestash::p2p
