#include "p2p/yamux/yamux_session.h"

#include <fmt/format.h>

#include <cstring>

namespace lodestash::p2p {

using yamux::FrameHeader;
using yamux::FrameType;

namespace {
// Small on purpose: idle connections keep it; large payloads bypass it.
constexpr size_t kReadBufferSize = 16 * 1024;

int64_t ticks(util::Clock::time_point t) { return t.time_since_epoch().count(); }
}  // namespace

bool BufferBudget::TryCharge(size_t n) {
  size_t cur = used_.load(std::memory_order_relaxed);
  do {
    if (cur + n > limit_) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

std::shared_ptr<YamuxSession> YamuxSession::Start(ConnPtr conn, bool client, YamuxConfig cfg,
                                                  StreamCallback onStream, CloseCallback onClose,
                                                  util::Log log) {
  auto s = std::make_shared<YamuxSession>(std::move(conn), client, cfg, std::move(onStream),
                                          std::move(onClose), std::move(log));
  // The threads hold the session alive until they have finished.
  s->reader_ = std::thread([s] { s->readLoop(); });
  s->writer_ = std::thread([s] { s->writeLoop(); });
  // Measure the round trip right away, as go and js peers do.
  s->Tick(util::Clock::now());
  return s;
}

YamuxSession::YamuxSession(ConnPtr conn, bool client, YamuxConfig cfg, StreamCallback onStream,
                           CloseCallback onClose, util::Log log)
    : conn_(std::move(conn)),
      client_(client),
      cfg_(cfg),
      onStream_(std::move(onStream)),
      onClose_(std::move(onClose)),
      log_(std::move(log)),
      ctx_(util::Context::Background()),
      nextId_(client ? 1 : 2) {
  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

YamuxSession::~YamuxSession() {
  for (std::thread* t : {&reader_, &writer_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
}

util::Result<YamuxStreamPtr> YamuxSession::OpenStream(const util::Context& ctx) {
  YamuxStreamPtr s;
  {
    std::lock_guard lock(mu_);
    if (closed_)
      return closeReason_ ? util::Error::Wrap(*closeReason_, "open stream") : ErrSessionClosed;
    if (remoteGoAway_) return ErrSessionGoingAway;
    if (outbound_ >= cfg_.maxOutboundStreams) return ErrTooManyStreams;
    if (nextId_ > UINT32_MAX - 2) return util::Error::Wrap(ErrTooManyStreams, "stream ids used up");
    uint32_t id = nextId_;
    nextId_ += 2;
    s = std::make_shared<YamuxStream>(shared_from_this(), id, cfg_.initialWindow);
    streams_[id] = s;
    ++outbound_;
  }
  auto st = writeFrame(ctx, FrameHeader{FrameType::WindowUpdate, yamux::kFlagSyn, s->ID(), 0});
  if (!st) {
    removeStream(s->ID());
    return st.error();
  }
  return s;
}

util::Result<util::Duration> YamuxSession::Ping(const util::Context& ctx) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrSessionClosed;
  if (!pingOutstanding_) {
    pingOutstanding_ = nextPing_++;
    pingSent_ = util::Clock::now();
    control_.push_back(FrameHeader{FrameType::Ping, yamux::kFlagSyn, 0, *pingOutstanding_});
    cv_.notify_all();
  }
  uint64_t gen = pingsDone_;
  if (!ctx.Wait(cv_, lock, [&] { return pingsDone_ != gen || closed_; })) return *ctx.Err();
  if (pingsDone_ == gen) return ErrSessionClosed;
  return *rtt_;
}

std::optional<util::Duration> YamuxSession::RTT() const {
  std::lock_guard lock(mu_);
  return rtt_;
}

void YamuxSession::Tick(util::Clock::time_point now) {
  {
    // Spare frame buffers are for data streaming in; a quiet session lets
    // them go.
    std::lock_guard lock(spareMu_);
    if (!spareUsed_) std::vector<Bytes>().swap(spare_);
    spareUsed_ = false;
  }
  int64_t since = writeSince_.load();
  std::optional<size_t> piled;
  {
    // Answers piling up behind a write that does not move: the peer sends
    // but does not read.
    std::lock_guard lock(mu_);
    if (since != 0 && control_.size() >= cfg_.maxControlQueue &&
        ticks(now) - since >= cfg_.controlStall.count()) {
      piled = control_.size();
    }
  }
  if (piled) {
    auto err = notReading(*piled);
    log_("yamux: {} from {}", err, conn_->RemoteAddr());
    closeWith(err, std::nullopt);
    return;
  }
  if (since != 0 && ticks(now) - since > cfg_.writeTimeout.count()) {
    log_("yamux: a write to {} made no progress for {}s, closing", conn_->RemoteAddr(),
         std::chrono::duration_cast<std::chrono::seconds>(cfg_.writeTimeout).count());
    closeWith(util::Error::Wrap(ErrSessionClosed, "write timeout: the peer does not read"),
              std::nullopt);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!pingOutstanding_) {
      if (lastKeepAlive_ != util::Clock::time_point{} &&
          now - lastKeepAlive_ < cfg_.keepAliveInterval) {
        return;
      }
      lastKeepAlive_ = now;
      pingOutstanding_ = nextPing_++;
      pingSent_ = now;
      control_.push_back(FrameHeader{FrameType::Ping, yamux::kFlagSyn, 0, *pingOutstanding_});
      cv_.notify_all();
      return;
    }
    if (now - pingSent_ <= cfg_.pingTimeout) return;
  }
  log_("yamux: no answer to keep-alive ping from {}, closing", conn_->RemoteAddr());
  closeWith(util::Error::Wrap(ErrSessionClosed, "keep-alive timeout"), std::nullopt);
}

void YamuxSession::Close() {
  closeWith(ErrSessionClosed, yamux::kGoAwayNormal);
  for (std::thread* t : {&reader_, &writer_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

bool YamuxSession::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<util::Error> YamuxSession::CloseReason() const {
  std::lock_guard lock(mu_);
  return closeReason_;
}

size_t YamuxSession::NumStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

size_t YamuxSession::NumOutboundStreams() const {
  std::lock_guard lock(mu_);
  return outbound_;
}

// ---- reading ----

void YamuxSession::readLoop() {
  Bytes rb(kReadBufferSize);
  size_t rpos = 0, rlen = 0;
  // Reads exactly dst.size() bytes, serving from the read-ahead buffer first.
  auto fill = [&](std::span<uint8_t> dst) -> util::Status {
    while (!dst.empty()) {
      if (rpos < rlen) {
        size_t n = std::min(dst.size(), rlen - rpos);
        std::memcpy(dst.data(), rb.data() + rpos, n);
        rpos += n;
        dst = dst.subspan(n);
        continue;
      }
      bool direct = dst.size() >= rb.size();
      auto r = conn_->Read(ctx_, direct ? dst : std::span<uint8_t>(rb));
      if (!r) return util::Is(r.error(), ErrEndOfStream) ? ErrSessionClosed : r.error();
      if (direct) {
        dst = dst.subspan(*r);
      } else {
        rpos = 0;
        rlen = *r;
      }
    }
    return util::Ok();
  };

  // Reused for every data frame: a stream copies small payloads out of it
  // and moves large ones away (the next comes from the spare buffers).
  Bytes payload;
  for (;;) {
    uint8_t hdr[yamux::kHeaderSize];
    if (auto st = fill(hdr); !st) {
      closeWith(st.error(), std::nullopt);
      return;
    }
    auto h = yamux::DecodeHeader(hdr);
    if (!h) {
      log_("yamux: {} from {}", h.error(), conn_->RemoteAddr());
      closeWith(h.error(), yamux::kGoAwayProtocolError);
      return;
    }
    payload.clear();
    if (h->type == FrameType::Data) {
      // No stream is ever granted more than the initial window, so a larger
      // frame is a violation; checking before reading bounds the allocation.
      if (h->length > cfg_.initialWindow) {
        auto err = yamux::ProtocolError(
            fmt::format("data frame of {} bytes exceeds the window", h->length));
        log_("yamux: {} from {}", err, conn_->RemoteAddr());
        closeWith(err, yamux::kGoAwayProtocolError);
        return;
      }
      if (h->length > payload.capacity()) payload = takeSpare(h->length);
      payload.resize(h->length);
      if (auto st = fill(payload); !st) {
        closeWith(st.error(), std::nullopt);
        return;
      }
    }
    if (auto st = handleFrame(*h, payload); !st) {
      log_("yamux: {} from {}", st.error(), conn_->RemoteAddr());
      closeWith(st.error(), yamux::kGoAwayProtocolError);
      return;
    }
    if (payload.capacity() > kReadBufferSize) Bytes().swap(payload);
    if (IsClosed()) return;
  }
}

util::Status YamuxSession::handleFrame(const FrameHeader& h, Bytes& payload) {
  switch (h.type) {
    case FrameType::Data:
    case FrameType::WindowUpdate:
      return handleStreamFrame(h, payload);
    case FrameType::Ping:
      return handlePing(h);
    case FrameType::GoAway:
      if (h.length != yamux::kGoAwayNormal) {
        closeWith(util::Errorf("connection closed: remote sent go away (code {})", h.length),
                  std::nullopt);
      } else {
        std::lock_guard lock(mu_);
        remoteGoAway_ = true;
      }
      return util::Ok();
  }
  return util::Ok();
}

util::Status YamuxSession::handleStreamFrame(const FrameHeader& h, Bytes& payload) {
  YamuxStreamPtr s;
  bool accepted = false;
  StreamCallback onStream;
  {
    std::lock_guard lock(mu_);
    if (closed_) return util::Ok();
    auto it = streams_.find(h.streamId);
    if (h.Has(yamux::kFlagSyn)) {
      if (!isRemoteId(h.streamId)) {
        return yamux::ProtocolError(
            fmt::format("stream {} opened with this side's parity", h.streamId));
      }
      if (it != streams_.end()) {
        return yamux::ProtocolError(fmt::format("stream {} opened twice", h.streamId));
      }
      if (inbound_ >= cfg_.maxInboundStreams || remoteGoAway_) {
        log_("yamux: refusing stream {} from {}: {} inbound streams open", h.streamId,
             conn_->RemoteAddr(), inbound_);
        if (!pushControlLocked(
                FrameHeader{FrameType::WindowUpdate, yamux::kFlagRst, h.streamId, 0})) {
          return notReading(control_.size());
        }
        return util::Ok();
      }
      s = std::make_shared<YamuxStream>(shared_from_this(), h.streamId, cfg_.initialWindow);
      streams_[h.streamId] = s;
      ++inbound_;
      accepted = true;
      onStream = onStream_;
      if (!pushControlLocked(
              FrameHeader{FrameType::WindowUpdate, yamux::kFlagAck, h.streamId, 0})) {
        return notReading(control_.size());
      }
    } else if (it != streams_.end()) {
      s = it->second;
    }
  }
  // Frames for streams that are gone (closed or reset here) are dropped.
  if (!s) return util::Ok();

  if (h.type == FrameType::Data) {
    switch (s->pushData(payload)) {
      case YamuxStream::Push::Ok:
      case YamuxStream::Push::Discarded:
        break;
      case YamuxStream::Push::WindowExceeded:
        return yamux::ProtocolError(fmt::format("stream {} sent past its window", h.streamId));
      case YamuxStream::Push::SessionFull:
        log_("yamux: resetting stream {} from {}: {} bytes of unread data held for the connection",
             h.streamId, conn_->RemoteAddr(), charged_.load());
        s->Reset();
        return util::Ok();
      case YamuxStream::Push::HostFull:
        log_("yamux: resetting stream {} from {}: {} bytes of unread data held for all connections",
             h.streamId, conn_->RemoteAddr(), cfg_.hostBudget ? cfg_.hostBudget->Used() : 0);
        s->Reset();
        return util::Ok();
    }
  } else if (!h.Has(yamux::kFlagRst) && h.length > 0) {
    s->onWindowUpdate(h.length);
  }
  if (h.Has(yamux::kFlagRst)) {
    s->onRemoteReset();
    removeStream(h.streamId);
  } else if (h.Has(yamux::kFlagFin)) {
    if (s->onRemoteClose()) removeStream(h.streamId);
  }
  if (accepted && onStream) onStream(s);
  return util::Ok();
}

util::Status YamuxSession::handlePing(const FrameHeader& h) {
  std::lock_guard lock(mu_);
  if (h.flags == yamux::kFlagSyn) {
    if (!pushControlLocked(FrameHeader{FrameType::Ping, yamux::kFlagAck, 0, h.length})) {
      return notReading(control_.size());
    }
  } else if (h.flags == yamux::kFlagAck && pingOutstanding_ == h.length) {
    rtt_ = util::Clock::now() - pingSent_;
    pingOutstanding_.reset();
    ++pingsDone_;
    cv_.notify_all();
  }
  // Anything else (an answer to no ping of ours) is ignored.
  return util::Ok();
}

// ---- writing ----

util::Status YamuxSession::writeFrame(const util::Context& ctx, const FrameHeader& h,
                                      ByteView payload) {
  while (!writeMu_.try_lock_for(std::chrono::milliseconds(20))) {
    if (ctx.Done()) return *ctx.Err();
    if (ctx_.Done()) return ErrSessionClosed;
  }
  std::unique_lock lock(writeMu_, std::adopt_lock);
  if (ctx_.Done()) return ErrSessionClosed;
  auto hdr = yamux::EncodeHeader(h);
  writeBuf_.assign(hdr.begin(), hdr.end());
  writeBuf_.insert(writeBuf_.end(), payload.begin(), payload.end());
  auto st = connWrite(writeBuf_);
  if (writeBuf_.capacity() > 2 * (cfg_.maxFramePayload + yamux::kHeaderSize)) {
    Bytes().swap(writeBuf_);
  }
  lock.unlock();
  if (!st) {
    closeWith(util::Error::Wrap(st.error(), "write frame"), std::nullopt);
    return util::Error::Wrap(ErrSessionClosed, st.error().Message());
  }
  return util::Ok();
}

Bytes YamuxSession::takeSpare(size_t len) {
  {
    std::lock_guard lock(spareMu_);
    spareUsed_ = true;
    while (!spare_.empty()) {
      Bytes b = std::move(spare_.back());
      spare_.pop_back();
      if (b.capacity() >= len) return b;
    }
  }
  Bytes b;
  b.reserve(len);
  return b;
}

void YamuxSession::recycle(Bytes&& chunk) {
  if (chunk.capacity() < kReadBufferSize || chunk.capacity() > cfg_.initialWindow) return;
  std::lock_guard lock(spareMu_);
  if (spare_.size() >= kMaxSpare) return;
  chunk.clear();
  spare_.push_back(std::move(chunk));
}

util::Status YamuxSession::connWrite(ByteView data) {
  writeSince_.store(ticks(util::Clock::now()));
  auto st = conn_->Write(ctx_, data);
  writeSince_.store(0);
  return st;
}

bool YamuxSession::pushControlLocked(const FrameHeader& h) {
  if (closed_) return true;  // nothing more goes out
  if (control_.size() >= cfg_.maxControlQueue) {
    int64_t since = writeSince_.load();
    bool stuck = since != 0 && ticks(util::Clock::now()) - since >= cfg_.controlStall.count();
    if (stuck || control_.size() >= 64 * cfg_.maxControlQueue) return false;
  }
  control_.push_back(h);
  cv_.notify_all();
  return true;
}

util::Error YamuxSession::notReading(size_t waiting) const {
  return util::Errorf("peer does not read: {} control frames waiting", waiting);
}

void YamuxSession::queueControl(const FrameHeader& h) {
  bool queued;
  size_t waiting;
  {
    std::lock_guard lock(mu_);
    queued = pushControlLocked(h);
    waiting = control_.size();
  }
  if (!queued) {
    auto err = notReading(waiting);
    log_("yamux: {} from {}", err, conn_->RemoteAddr());
    closeWith(err, std::nullopt);
  }
}

void YamuxSession::writeLoop() {
  Bytes buf;
  for (;;) {
    std::vector<FrameHeader> batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !control_.empty(); });
      if (closed_) return;
      batch.swap(control_);
    }
    buf.clear();
    for (const auto& h : batch) {
      auto hdr = yamux::EncodeHeader(h);
      buf.insert(buf.end(), hdr.begin(), hdr.end());
    }
    std::unique_lock lock(writeMu_);
    if (ctx_.Done()) return;
    auto st = connWrite(buf);
    lock.unlock();
    if (!st) {
      closeWith(util::Error::Wrap(st.error(), "write frame"), std::nullopt);
      return;
    }
  }
}

void YamuxSession::removeStream(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (isRemoteId(id))
    --inbound_;
  else
    --outbound_;
  streams_.erase(it);
}

void YamuxSession::closeWith(const util::Error& reason, std::optional<uint32_t> goAwayCode) {
  std::map<uint32_t, YamuxStreamPtr> streams;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closeReason_ = reason;
    streams.swap(streams_);
    inbound_ = outbound_ = 0;
    control_.clear();
    cv_.notify_all();
  }
  if (goAwayCode) {
    // Best effort: tell the peer why, unless a writer is stuck on the socket.
    if (writeMu_.try_lock_for(std::chrono::milliseconds(100))) {
      std::unique_lock lock(writeMu_, std::adopt_lock);
      auto hdr = yamux::EncodeHeader(FrameHeader{FrameType::GoAway, 0, 0, *goAwayCode});
      auto [wctx, wcancel] = util::WithTimeout(ctx_, std::chrono::seconds(1));
      (void)conn_->Write(wctx, hdr);
      wcancel();
    }
  }
  cancel_();
  conn_->Close();
  for (auto& [id, s] : streams) s->onSessionClosed();
  CloseCallback cb;
  {
    std::lock_guard lock(mu_);
    cb.swap(onClose_);
    onStream_ = nullptr;
  }
  if (cb) cb(reason);
}

}  // namespace lodestash::p2p
