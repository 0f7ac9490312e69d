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
      recvWindowMax_(window),
      recvWindow_(window),
      sendWindow_(window) {}

YamuxStream::~YamuxStream() {
  if (windowExtra_ > 0) session_->releaseWindow(windowExtra_);
  // Data nobody read any more (the session ended first) gives its memory
  // back to the budgets with the last reference.
  if (charged_ > 0) {
    session_->charged_ -= charged_;
    if (session_->cfg_.hostBudget) session_->cfg_.hostBudget->Release(charged_);
  }
}

void YamuxStream::Waker::operator()() const {
  std::lock_guard lock(s->mu_);
  s->cv_.notify_all();
}

template <class Pred>
bool YamuxStream::waitLocked(std::unique_lock<std::mutex>& lock, const util::Context& ctx,
                             std::optional<std::stop_callback<Waker>>& waker,
                             util::Clock::time_point until, Pred pred) {
  while (!pred()) {
    if (ctx.Done() || util::Clock::now() >= until) return false;
    if (!waker) {
      lock.unlock();
      waker.emplace(ctx.Token(), Waker{this});
      lock.lock();
      continue;
    }
    if (until == util::Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, until);
    }
  }
  return true;
}

util::Result<size_t> YamuxStream::Read(const util::Context& ctx, std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  uint64_t epoch;
  std::optional<std::stop_callback<Waker>> waker;  // outlives the locks below
  {
    std::unique_lock lock(mu_);
    ++readWaiting_;
    bool ready = waitLocked(lock, ctx, waker, util::Clock::time_point::max(),
                            [&] { return !reading_ && readableLocked(); });
    --readWaiting_;
    if (!ready) return *ctx.Err();
    if (reset_) return ErrStreamReset;
    if (readClosed_) return ErrStreamClosed;
    if (buffered_ == 0) {
      if (recvClosed_) return ErrEndOfStream;
      return ErrSessionClosed;
    }
    // The chunks that fill `out` are taken out and copied without the lock,
    // so the session's reader can add the next frames meanwhile. reading_
    // keeps a second Read from taking chunks out of order.
    reading_ = true;
    epoch = dropEpoch_;
    size_t taken = 0;
    while (taken < out.size() && !buf_.empty()) {
      taken += buf_.front().size();
      taking_.push_back(std::move(buf_.front()));
      buf_.pop_front();
    }
    buffered_ -= taken;
  }
  size_t n = 0;
  for (YamuxChunk& c : taking_) {
    size_t take = std::min(out.size() - n, c.size());
    std::memcpy(out.data() + n, c.data(), take);
    n += take;
    c.Consume(take);
  }
  uint32_t credit = 0;
  std::function<void()> readable;
  bool wake;
  {
    std::lock_guard lock(mu_);
    reading_ = false;
    wake = readWaiting_ > 0;  // another Read waits for this one
    if (epoch != dropEpoch_) {
      // Reset or closed meanwhile: the buffer's memory was given back whole.
      taking_.clear();
      if (wake) cv_.notify_all();
      return n;
    }
    // Only the last chunk can have bytes left; it goes back to the front.
    if (taking_.back().size() > 0) {
      buffered_ += taking_.back().size();
      buf_.push_front(std::move(taking_.back()));
      taking_.pop_back();
      readable = takeReadableLocked();
    }
    size_t released = 0;
    for (YamuxChunk& c : taking_) {
      released += costOf(c);
      session_->recycle(std::move(c));
    }
    taking_.clear();
    charged_ -= released;
    session_->charged_ -= released;
    if (session_->cfg_.hostBudget) session_->cfg_.hostBudget->Release(released);
    uncredited_ += static_cast<uint32_t>(n);
    // Return the consumed bytes as window once half of it is used up, so the
    // sender keeps data in flight without a window update per frame. An
    // application that has read everything there is keeps up with the
    // sender: the window grows, so the sender is not held up by it.
    if (!recvClosed_ && !sessionClosed_ && uncredited_ >= recvWindowMax_ / 2) {
      uint32_t grow = 0;
      uint32_t most = session_->cfg_.maxStreamWindow;
      if (buffered_ == 0 && recvWindowMax_ < most) {
        grow = std::min(recvWindowMax_, most - recvWindowMax_);
        if (session_->reserveWindow(grow)) {
          recvWindowMax_ += grow;
          windowExtra_ += grow;
          uint32_t seen = session_->maxGranted_.load();
          while (seen < recvWindowMax_ &&
                 !session_->maxGranted_.compare_exchange_weak(seen, recvWindowMax_)) {
          }
        } else {
          grow = 0;
        }
      }
      credit = uncredited_ + grow;
      uncredited_ = 0;
      recvWindow_ += credit;
    }
  }
  if (wake) cv_.notify_all();
  if (readable) readable();
  if (credit > 0) {
    (void)session_->writeFrame(session_->ctx_,
                               FrameHeader{FrameType::WindowUpdate, 0, id_, credit});
  }
  return n;
}

util::Status YamuxStream::Write(const util::Context& ctx, ByteView data) {
  std::optional<std::stop_callback<Waker>> waker;  // outlives the locks below
  while (!data.empty()) {
    size_t n = 0;
    {
      std::unique_lock lock(mu_);
      // Bounded on its own, whatever the context allows: a remote that never
      // opens the window must not hold the writer for good.
      auto until = util::Clock::now() + session_->cfg_.streamWriteTimeout;
      ++writeWaiting_;
      bool ready = waitLocked(lock, ctx, waker, until, [&] {
        return sendWindow_ > 0 || reset_ || sendClosed_ || sessionClosed_;
      });
      --writeWaiting_;
      if (!ready) {
        if (ctx.Done()) return *ctx.Err();
        return ErrWriteTimeout;
      }
      if (reset_) return ErrStreamReset;
      if (sessionClosed_) return ErrSessionClosed;
      if (sendClosed_) return ErrStreamClosed;
      // All the window allows, in frames sent with one connection write.
      n = std::min<size_t>({data.size(), sendWindow_,
                            YamuxSession::kWriteBatchFrames * session_->cfg_.maxFramePayload});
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
  ++dropEpoch_;                         // a Read copying meanwhile drops what it took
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

YamuxStream::Push YamuxStream::pushData(ByteView data, YamuxChunk* own, bool& wake) {
  std::function<void()> readable;
  wake = false;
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
    wake = readWaiting_ > 0;
  }
  // The caller notifies, after the lock is let go, so the woken reader does
  // not run straight into it.
  if (readable) readable();
  return Push::Ok;
}

void YamuxStream::onWindowUpdate(uint32_t delta) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    uint64_t w = uint64_t{sendWindow_} + delta;
    sendWindow_ = static_cast<uint32_t>(std::min<uint64_t>(w, UINT32_MAX));
    wake = writeWaiting_ > 0;
  }
  if (wake) cv_.notify_all();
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
