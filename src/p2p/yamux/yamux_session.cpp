/*
 * Runs one yamux session over a connection with two threads: readLoop decodes frames and hands
 * them to streams, and writeLoop sends queued control frames. Stream data and opening frames are
 * written by the calling thread, and writeMu_ keeps those writes and the writer's batches from
 * mixing on the wire. mu_ guards the stream map, counters, ping state and control queue, and is
 * released before blocking writes and the stream and close callbacks. Failures end in closeWith,
 * which takes effect once. Tick has to be called regularly, since it sends the keep-alives and
 * detects a write that hangs.
 */
#include "p2p/yamux/yamux_session.h"

#include <fmt/format.h>

#include <cstring>

namespace lodestash::p2p {

using yamux::FrameHeader;
using yamux::FrameType;

namespace {
// The reader's buffer on a quiet connection: small on purpose, since idle
// connections keep it.
constexpr size_t kReadBufferSize = 16 * 1024;
// While data streams in: one frame of the largest size written here, or one
// whole secure-channel message, with its header (and a little room after),
// so each read brings a whole frame straight into its own chunk.
constexpr size_t kFrameChunk = 64 * 1024 + 64;
// Payloads up to this size are copied into the stream's packed chunks; larger
// ones travel in the chunk they were read into when they fill it.
constexpr size_t kCopyPayload = 1024;
// A reader with a large buffer that waits this long with nothing to read
// goes back to the small one.
constexpr util::Duration kIdleRelease = std::chrono::seconds(1);

// A raw count in the clock's own unit; comparing it with count() of a config duration is valid
// only while both use the same unit.
int64_t ticks(util::Clock::time_point t) { return t.time_since_epoch().count(); }
}  // namespace

// Charges n bytes or nothing: with a limit of 100 and 90 used, 10 succeeds and 20 fails. A failed
// exchange reloads cur, so the limit is tested again against what other threads charged meanwhile.
bool BufferBudget::TryCharge(size_t n) {
  size_t cur = used_.load(std::memory_order_relaxed);
  do {
    if (cur + n > limit_) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

// Threads start here and not in the constructor because they capture a shared_ptr to the session,
// and accepting a stream needs shared_from_this. Dropping the returned pointer therefore does not
// end the session; closing it does.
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

// ctx_ is the session's own cancellable context. Reads, writes and lock waits watch it, so the
// cancel in closeWith releases them together. Own stream ids start at 1 for a client and 2
// otherwise and advance by 2, so the two sides never pick the same id.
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

// The last reference may be the one a session thread holds, in which case this runs on that
// thread. A thread cannot join itself, so it is detached; the other one is joined.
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
    // Keeps nextId_ from wrapping to ids already used: 4294967293 is still handed out, and the
    // following 4294967295 is refused.
    if (nextId_ > UINT32_MAX - 2) return util::Error::Wrap(ErrTooManyStreams, "stream ids used up");
    uint32_t id = nextId_;
    nextId_ += 2;
    s = std::make_shared<YamuxStream>(shared_from_this(), id, cfg_.initialWindow);
    // Registered before the SYN is written, because the peer's answer can reach the reader before
    // writeFrame returns, and frames for unknown streams are dropped.
    streams_[id] = s;
    ++outbound_;
  }
  auto st = writeFrame(ctx, FrameHeader{FrameType::WindowUpdate, yamux::kFlagSyn, s->ID(), 0});
  if (!st) {
    // Gives the outbound slot back. If the failed write already closed the session, the map is
    // empty and this does nothing.
    removeStream(s->ID());
    return st.error();
  }
  return s;
}

// Sends a ping, or joins one already in flight, including a keep-alive from Tick, and waits for
// its answer. Joining means the result may cover time from before this call.
util::Result<util::Duration> YamuxSession::Ping(const util::Context& ctx) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrSessionClosed;
  if (!pingOutstanding_) {
    pingOutstanding_ = nextPing_++;
    pingSent_ = util::Clock::now();
    control_.push_back(FrameHeader{FrameType::Ping, yamux::kFlagSyn, 0, *pingOutstanding_});
    cv_.notify_all();
  }
  // The generation is read under the same lock that handlePing needs to count an answer, so an
  // answer cannot slip in between. It is also what tells an answer from a close after the wait.
  uint64_t gen = pingsDone_;
  if (!ctx.Wait(cv_, lock, [&] { return pingsDone_ != gen || closed_; })) return *ctx.Err();
  if (pingsDone_ == gen) return ErrSessionClosed;
  return *rtt_;
}

std::optional<util::Duration> YamuxSession::RTT() const {
  std::lock_guard lock(mu_);
  return rtt_;
}

// Periodic upkeep, in this order: free idle buffers, close on piled-up control frames, close on an
// overlong write, then send or time out the keep-alive ping. Each close happens after mu_ is
// released, because closeWith takes it.
void YamuxSession::Tick(util::Clock::time_point now) {
  {
    // Spare frame buffers are for data streaming in; a quiet session lets
    // them go.
    std::lock_guard lock(spareMu_);
    // Spares are freed only if takeSpare was not asked for one since the previous Tick. Swapping
    // with an empty vector also releases the vector's own storage.
    if (!spareUsed_) std::vector<YamuxChunk>().swap(spare_);
    spareUsed_ = false;
  }
  // Zero means no write is in flight, so both stall checks below skip it.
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
      // A default lastKeepAlive_ means no keep-alive was sent yet, so the first Tick pings at
      // once, whatever the interval.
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

// Also waits for both threads, except the calling one, so it can be used from a callback that runs
// on a session thread.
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

util::Status YamuxSession::fill(YamuxChunk& in, size_t want) {
  while (in.size() < want) {
    if (in.size() == 0) in.Clear();
    if (in.spanFromBegin() < want) {
      if (in.capacity() >= want) {
        in.Compact();
      } else {
        // A frame larger than the buffer: data is streaming in.
        YamuxChunk bigger = takeSpare(want);
        bigger.Append(in.view());
        recycle(std::move(in));
        in = std::move(bigger);
      }
    }
    if (in.size() == 0 && in.capacity() > kReadBufferSize) {
      // Nothing buffered: if the connection stays quiet, give up the large
      // buffer before waiting on.
      LS_TRY(bool ready, conn_->WaitReadable(ctx_, kIdleRelease));
      if (!ready) {
        in = YamuxChunk(std::max(kReadBufferSize, want));
        continue;
      }
    }
    // The room is not empty here: the space from the first valid byte holds `want`, and fewer than
    // `want` bytes are present. An end of stream counts as a closed session, even in the middle of
    // a frame.
    auto r = conn_->Read(ctx_, in.room());
    if (!r) return util::Is(r.error(), ErrEndOfStream) ? ErrSessionClosed : r.error();
    in.Grow(*r);
  }
  return util::Ok();
}

// Handles one frame per round until an error or a close. Failed reads close without a go-away,
// while protocol violations send one with the error code.
void YamuxSession::readLoop() {
  YamuxChunk in(kReadBufferSize);
  for (;;) {
    if (auto st = fill(in, yamux::kHeaderSize); !st) {
      closeWith(st.error(), std::nullopt);
      return;
    }
    auto h = yamux::DecodeHeader(in.view().first(yamux::kHeaderSize));
    if (!h) {
      log_("yamux: {} from {}", h.error(), conn_->RemoteAddr());
      closeWith(h.error(), yamux::kGoAwayProtocolError);
      return;
    }
    in.Consume(yamux::kHeaderSize);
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
      if (auto st = fill(in, h->length); !st) {
        closeWith(st.error(), std::nullopt);
        return;
      }
    }
    if (auto st = handleFrame(*h, in); !st) {
      log_("yamux: {} from {}", st.error(), conn_->RemoteAddr());
      closeWith(st.error(), yamux::kGoAwayProtocolError);
      return;
    }
    // handleFrame can close the session and still return Ok, as for a go-away with an error code.
    if (IsClosed()) return;
  }
}

// Expects the header consumed and, for Data, the whole payload buffered in `in`. An error return
// makes readLoop close the session with a protocol-error go-away.
util::Status YamuxSession::handleFrame(const FrameHeader& h, YamuxChunk& in) {
  switch (h.type) {
    case FrameType::Data: {
      size_t len = h.length;
      // Cannot underflow, because readLoop filled h.length bytes first.
      size_t rest = in.size() - len;
      // Copies when the payload is small, when at least as many bytes follow it, or when it uses
      // under half the chunk and handing it over would pin mostly unused memory. In a 65600-byte
      // chunk, a payload of 4096 is copied (8192 < 65600), while one of 65536 with nothing after
      // it is handed over.
      if (len <= kCopyPayload || rest >= len || 2 * len < in.capacity()) {
        auto st = handleStreamFrame(h, in.view().first(len), nullptr);
        in.Consume(len);
        return st;
      }
      // The payload fills most of its chunk: the stream takes the chunk, and
      // the fewer bytes after it (the start of the next frames) move to a
      // new one.
      YamuxChunk own = std::move(in);
      in = takeSpare(std::max(rest, kFrameChunk));
      in.Append(own.view().subspan(len));
      own.Truncate(len);
      auto st = handleStreamFrame(h, own.view(), &own);
      if (own) recycle(std::move(own));  // not taken (the stream is gone)
      return st;
    }
    case FrameType::WindowUpdate:
      return handleStreamFrame(h, {}, nullptr);
    case FrameType::Ping:
      return handlePing(h);
    case FrameType::GoAway:
      // A normal go-away only stops new streams, so existing ones carry on; another code ends the
      // session at once.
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

// Looks up or creates the stream under mu_, then works on it unlocked. `own` is the chunk behind
// `payload` when the stream may take it, otherwise null. Failures are returned instead of closing
// here, since closeWith needs mu_.
util::Status YamuxSession::handleStreamFrame(const FrameHeader& h, ByteView payload,
                                             YamuxChunk* own) {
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
      // Refusal costs the peer just this stream: a reset is queued and the session goes on.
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

  // Payload comes before flags, so a frame carrying both data and FIN delivers its bytes before
  // the stream sees the end.
  if (h.type == FrameType::Data) {
    switch (s->pushData(payload, own)) {
      case YamuxStream::Push::Ok:
      case YamuxStream::Push::Discarded:
        break;
      case YamuxStream::Push::WindowExceeded:
        return yamux::ProtocolError(fmt::format("stream {} sent past its window", h.streamId));
      // Running out of buffer budget resets this one stream and keeps the session, unlike a window
      // violation, which ends it.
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
    // The stream is forgotten here only if onRemoteClose returns true; otherwise it stays in the
    // map and keeps its slot.
    if (s->onRemoteClose()) removeStream(h.streamId);
  }
  // Called last, so the application first sees the stream with the opening frame's data and flags
  // applied. It runs on the reader thread, and no further frame is read until it returns.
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

bool YamuxSession::lockWrite(const util::Context& ctx, util::Error& err) {
  while (!writeMu_.try_lock_for(std::chrono::milliseconds(20))) {
    if (ctx.Done()) {
      err = *ctx.Err();
      return false;
    }
    if (ctx_.Done()) {
      err = ErrSessionClosed;
      return false;
    }
  }
  // The session may have closed while this thread waited, so a lock just won is given back.
  if (ctx_.Done()) {
    writeMu_.unlock();
    err = ErrSessionClosed;
    return false;
  }
  return true;
}

util::Status YamuxSession::writeFrame(const util::Context& ctx, const FrameHeader& h,
                                      ByteView payload) {
  util::Error err = ErrSessionClosed;
  if (!lockWrite(ctx, err)) return err;
  std::unique_lock lock(writeMu_, std::adopt_lock);
  auto hdr = yamux::EncodeHeader(h);
  ByteView parts[2] = {ByteView(hdr), payload};
  // connWrite uses the session's context, not the caller's: a caller giving up halfway would leave
  // a partial frame and break the framing for every stream.
  auto st = connWrite(std::span<const ByteView>(parts, payload.empty() ? 1 : 2));
  // Released before closeWith, which notifies streams and runs the close callback.
  lock.unlock();
  if (!st) {
    closeWith(util::Error::Wrap(st.error(), "write frame"), std::nullopt);
    return util::Error::Wrap(ErrSessionClosed, st.error().Message());
  }
  return util::Ok();
}

// Sends data as consecutive frames in one gathered write under one lock. With maxFramePayload at
// 65536, 150000 bytes become three frames of 65536, 65536 and 18928.
util::Status YamuxSession::writeData(const util::Context& ctx, uint32_t id, ByteView data) {
  size_t frames = (data.size() + cfg_.maxFramePayload - 1) / cfg_.maxFramePayload;
  // Sized up front because parts holds views into these headers; growing the vector later would
  // leave them dangling.
  std::vector<std::array<uint8_t, yamux::kHeaderSize>> hdrs(frames);
  std::vector<ByteView> parts;
  parts.reserve(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    ByteView piece =
        data.subspan(i * cfg_.maxFramePayload)
            .first(std::min<size_t>(cfg_.maxFramePayload, data.size() - i * cfg_.maxFramePayload));
    hdrs[i] = yamux::EncodeHeader(
        FrameHeader{FrameType::Data, 0, id, static_cast<uint32_t>(piece.size())});
    parts.push_back(ByteView(hdrs[i]));
    parts.push_back(piece);
  }
  util::Error err = ErrSessionClosed;
  if (!lockWrite(ctx, err)) return err;
  std::unique_lock lock(writeMu_, std::adopt_lock);
  auto st = connWrite(parts);
  lock.unlock();
  if (!st) {
    closeWith(util::Error::Wrap(st.error(), "write frame"), std::nullopt);
    return util::Error::Wrap(ErrSessionClosed, st.error().Message());
  }
  return util::Ok();
}

// Returns an empty chunk with room for at least len bytes. Pooled chunks have exactly kFrameChunk
// capacity, so a larger len skips the pool and is allocated to size.
YamuxChunk YamuxSession::takeSpare(size_t len) {
  if (len <= kFrameChunk) {
    std::lock_guard lock(spareMu_);
    spareUsed_ = true;
    if (!spare_.empty()) {
      YamuxChunk c = std::move(spare_.back());
      spare_.pop_back();
      return c;
    }
  }
  return YamuxChunk(std::max(len, kFrameChunk));
}

// Keeps at most kMaxSpare chunks of the one standard size, which is what lets takeSpare skip a
// capacity check. Others stay with the caller and are freed there.
void YamuxSession::recycle(YamuxChunk&& chunk) {
  if (chunk.capacity() != kFrameChunk) return;
  std::lock_guard lock(spareMu_);
  if (spare_.size() >= kMaxSpare) return;
  chunk.Clear();
  spare_.push_back(std::move(chunk));
}

// Callers hold writeMu_, so writeSince_ describes a single write: its start time while in flight,
// zero otherwise.
util::Status YamuxSession::connWrite(std::span<const ByteView> parts) {
  writeSince_.store(ticks(util::Clock::now()));
  auto st = conn_->WriteV(ctx_, parts);
  writeSince_.store(0);
  return st;
}

// Queues a frame for writeLoop, so the reader does not block on a peer that is not reading. Needs
// mu_ held. False means the peer should be dropped: with maxControlQueue at 100, a queue of 100 is
// refused only if the current write has lasted controlStall, but 6400 is refused regardless.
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

// For callers that do not hold mu_: the lock is dropped before closeWith takes it again.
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
      // Takes the whole queue, so answers gathered during a slow write go out together in one
      // write, and control_.size() counts just those queued since.
      batch.swap(control_);
    }
    buf.clear();
    for (const auto& h : batch) {
      auto hdr = yamux::EncodeHeader(h);
      buf.insert(buf.end(), hdr.begin(), hdr.end());
    }
    std::unique_lock lock(writeMu_);
    // closeWith may have run while this thread waited for the lock; the batch is then dropped.
    if (ctx_.Done()) return;
    ByteView all(buf);
    auto st = connWrite(std::span<const ByteView>(&all, 1));
    lock.unlock();
    if (!st) {
      closeWith(util::Error::Wrap(st.error(), "write frame"), std::nullopt);
      return;
    }
  }
}

// May be called again for the same id: the counters change only when the entry is found, so a late
// call after closeWith cleared them cannot push them below zero.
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

// The first caller wins and its reason is kept; later calls return at once, possibly before the
// teardown is finished. Must be called without mu_.
void YamuxSession::closeWith(const util::Error& reason, std::optional<uint32_t> goAwayCode) {
  std::map<uint32_t, YamuxStreamPtr> streams;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closeReason_ = reason;
    // Taken out of the map so the streams can be notified without holding mu_.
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
  // Comes after the go-away, whose context derives from ctx_ and would be cancelled with it. From
  // here, blocked reads, writes and lockWrite waits give up.
  cancel_();
  conn_->Close();
  for (auto& [id, s] : streams) s->onSessionClosed();
  CloseCallback cb;
  {
    std::lock_guard lock(mu_);
    // Swapping the callback out and clearing onStream_ drops the session's hold on whatever they
    // capture.
    cb.swap(onClose_);
    onStream_ = nullptr;
  }
  if (cb) cb(reason);
}

}  // namespace lodestash::p2p
