#include "p2p/noise/noise_conn.h"

#include <algorithm>
#include <cstring>

namespace lodestash::p2p {
namespace {

// Raw reads take up to this much at a time, enough for several frames, while
// data streams in; a quiet connection keeps kIdleRead.
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kIdleRead = 16 * 1024;
// How long a connection must stay quiet before it gives up its large buffers.
constexpr util::Duration kIdleRelease = std::chrono::seconds(1);
// Messages encrypted into one buffer and sent with one raw write; a buffer
// for fewer bytes than kSmallWrite is all a connection of small messages
// needs. A write buffer larger than kKeepWriteBuffer is released when idle.
constexpr size_t kBatchFrames = 4;
constexpr size_t kFrameOverhead = 2 + noise::kTagLen;
constexpr size_t kSmallWrite = 16 * 1024;
constexpr size_t kKeepWriteBuffer = 128 * 1024;

int64_t Ticks() { return util::Clock::now().time_since_epoch().count(); }

util::Status WriteFrame(const util::Context& ctx, Conn& c, ByteView msg) {
  Bytes out{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  return c.Write(ctx, out);
}

util::Result<Bytes> ReadFrame(const util::Context& ctx, Conn& c) {
  uint8_t len[2];
  LS_TRY_STATUS(ReadExactly(ctx, c, len));
  Bytes msg(static_cast<size_t>(len[0]) << 8 | len[1]);
  LS_TRY_STATUS(ReadExactly(ctx, c, msg));
  return msg;
}

}  // namespace

NoiseConn::NoiseConn(ConnPtr raw, noise::CipherState send, noise::CipherState recv)
    : raw_(std::move(raw)), recv_(std::move(recv)), readSize_(kIdleRead), send_(std::move(send)) {}

NoiseConn::~NoiseConn() = default;

void NoiseConn::Close() { raw_->Close(); }

void NoiseConn::reserveIn(size_t minWant) {
  size_t avail = inEnd_ - inStart_;
  // A frame larger than the small buffer means data is streaming in.
  if (avail + minWant > readSize_) readSize_ = kReadChunk;
  size_t cap = std::max(readSize_, avail + minWant);
  if (inCap_ >= cap) {
    if (inStart_ > 0) std::memmove(in_.get(), in_.get() + inStart_, avail);
  } else {
    // Not zero-filled: pages are only touched as data arrives.
    auto fresh = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (avail > 0) std::memcpy(fresh.get(), in_.get() + inStart_, avail);
    in_ = std::move(fresh);
    inCap_ = cap;
  }
  inStart_ = 0;
  inEnd_ = avail;
}

void NoiseConn::releaseIdleBuffers() {
  if (inCap_ > kIdleRead && inStart_ == inEnd_) {
    in_ = std::make_unique_for_overwrite<uint8_t[]>(kIdleRead);
    inCap_ = readSize_ = kIdleRead;
    inStart_ = inEnd_ = 0;
    plainPos_ = plainEnd_ = 0;
  }
  if (!outLarge_.load()) return;
  std::unique_lock lock(writeMu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // a write is under way
  if (Ticks() - lastWrite_.load() < kIdleRelease.count()) return;
  out_.reset();
  outCap_ = 0;
  outLarge_ = false;
}

util::Result<bool> NoiseConn::WaitReadable(const util::Context& ctx, util::Duration limit) {
  std::lock_guard lock(readMu_);
  if (plainPos_ < plainEnd_ || readErr_) return true;
  size_t avail = inEnd_ - inStart_;
  if (avail >= 2 && avail >= 2 + (static_cast<size_t>(in_[inStart_]) << 8 | in_[inStart_ + 1])) {
    return true;
  }
  LS_TRY(bool ready, raw_->WaitReadable(ctx, limit));
  if (!ready) releaseIdleBuffers();
  return ready;
}

util::Result<size_t> NoiseConn::nextFrame(const util::Context& ctx, bool wait) {
  for (;;) {
    size_t avail = inEnd_ - inStart_;
    size_t need = 2;
    if (avail >= 2) {
      size_t len = static_cast<size_t>(in_[inStart_]) << 8 | in_[inStart_ + 1];
      if (len < noise::kTagLen) {
        return util::Errorf("noise: frame of {} bytes is shorter than its tag", len);
      }
      if (avail >= 2 + len) return len;
      need = 2 + len;
    }
    if (!wait) return size_t{0};
    // Need more bytes: at least the rest of this frame, and as much as the
    // buffer holds (256 KiB once data streams in). Pending plaintext is
    // consumed by now; compaction may move what it pointed at.
    plainPos_ = plainEnd_ = 0;
    reserveIn(need - avail);
    if (avail == 0 && drained_ && (inCap_ > kIdleRead || outLarge_.load())) {
      // Everything was read and the socket had no more: if the connection
      // stays quiet for a while, give up the large buffers before waiting on.
      LS_TRY(bool ready, raw_->WaitReadable(ctx, kIdleRelease));
      if (!ready) {
        releaseIdleBuffers();
        continue;  // waits again while writes still use their buffer
      }
    }
    std::span<uint8_t> room(in_.get() + inEnd_, inCap_ - inEnd_);
    auto n = raw_->Read(ctx, room);
    if (!n) {
      // An end between frames is the peer's clean end; inside one it cut a frame off.
      if (util::Is(n.error(), ErrEndOfStream) && inEnd_ != inStart_) return ErrUnexpectedEof;
      return n.error();
    }
    inEnd_ += *n;
    drained_ = *n < room.size();
    if (!drained_) readSize_ = kReadChunk;
  }
}

util::Error NoiseConn::failRead(const util::Error& e) {
  // A context end is not the connection's fault, and a clean end leaves the
  // write side to its owner (the raw connection repeats the end); anything
  // else is fatal.
  if (!util::Is(e, util::ErrCanceled) && !util::Is(e, util::ErrDeadlineExceeded) &&
      !util::Is(e, ErrEndOfStream)) {
    readErr_ = e;
    raw_->Close();
  }
  return e;
}

util::Result<size_t> NoiseConn::Read(const util::Context& ctx, std::span<uint8_t> buf) {
  std::lock_guard lock(readMu_);
  if (buf.empty()) return size_t{0};
  if (plainPos_ < plainEnd_) {
    size_t take = std::min(buf.size(), plainEnd_ - plainPos_);
    std::memcpy(buf.data(), in_.get() + plainPos_, take);
    plainPos_ += take;
    return take;
  }
  if (readErr_) return *readErr_;
  // Whole messages that fit go straight into buf, as many as are here; the
  // first one is waited for. A failure after some bytes were delivered is
  // kept for the next call.
  size_t n = 0;
  for (;;) {
    auto len = nextFrame(ctx, n == 0);
    if (!len) {
      util::Error e = failRead(len.error());
      if (n > 0) return n;
      return e;
    }
    if (*len == 0) return n;  // no further whole message without waiting
    size_t plain = *len - noise::kTagLen;
    uint8_t* frame = in_.get() + inStart_ + 2;
    if (plain <= buf.size() - n) {
      if (auto st = recv_.DecryptInto({}, frame, *len, buf.data() + n); !st) {
        util::Error e = failRead(st.error());
        if (n > 0) return n;
        return e;
      }
      inStart_ += 2 + *len;
      n += plain;  // empty messages carry nothing and are skipped
      if (n == buf.size()) return n;
      continue;
    }
    if (n > 0) return n;
    // Larger than buf: decrypt in place and hand it out over several calls.
    if (auto st = recv_.DecryptInPlace({}, frame, *len); !st) return failRead(st.error());
    plainPos_ = inStart_ + 2;
    plainEnd_ = plainPos_ + plain;
    inStart_ += 2 + *len;
    size_t take = std::min(buf.size(), plain);
    std::memcpy(buf.data(), in_.get() + plainPos_, take);
    plainPos_ += take;
    return take;
  }
}

util::Status NoiseConn::Write(const util::Context& ctx, ByteView data) {
  return WriteV(ctx, std::span<const ByteView>(&data, 1));
}

util::Status NoiseConn::WriteV(const util::Context& ctx, std::span<const ByteView> parts) {
  std::lock_guard lock(writeMu_);
  size_t total = 0;
  for (ByteView p : parts) total += p.size();
  size_t part = 0, off = 0;  // where the next plaintext byte comes from
  while (total > 0) {
    size_t batch = std::min(total, kBatchFrames * kNoiseWritePlaintext);
    size_t frames = (batch + kNoiseWritePlaintext - 1) / kNoiseWritePlaintext;
    size_t need = batch + frames * kFrameOverhead;
    if (outCap_ < need) {
      // Two sizes only: small for a connection of small messages, a whole
      // batch as soon as larger writes come, so it does not grow by steps.
      size_t cap = need <= kSmallWrite ? kSmallWrite
                                       : kBatchFrames * (kFrameOverhead + kNoiseWritePlaintext);
      out_ = std::make_unique_for_overwrite<uint8_t[]>(cap);
      outCap_ = cap;
      outLarge_ = cap > kKeepWriteBuffer;
    }
    size_t pos = 0;
    for (size_t left = batch; left > 0;) {
      size_t len = std::min(left, kNoiseWritePlaintext);
      pieces_.clear();
      for (size_t want = len; want > 0;) {
        ByteView p = parts[part].subspan(off);
        size_t take = std::min(want, p.size());
        if (take > 0) pieces_.push_back(p.first(take));
        off += take;
        want -= take;
        if (off == parts[part].size()) {
          ++part;
          off = 0;
        }
      }
      size_t wire = len + noise::kTagLen;
      out_[pos] = static_cast<uint8_t>(wire >> 8);
      out_[pos + 1] = static_cast<uint8_t>(wire);
      if (auto st = send_.EncryptInto({}, pieces_, out_.get() + pos + 2); !st) {
        raw_->Close();
        return st.error();
      }
      pos += 2 + wire;
      left -= len;
    }
    total -= batch;
    lastWrite_ = Ticks();
    LS_TRY_STATUS(raw_->Write(ctx, ByteView(out_.get(), pos)));
  }
  return util::Ok();
}

util::Result<SecureResult> SecureConn(const util::Context& ctx, ConnPtr raw, NoiseConfig cfg) {
  bool initiator = cfg.initiator;
  LS_TRY(NoiseHandshake hs, NoiseHandshake::New(std::move(cfg)));
  auto run = [&]() -> util::Status {
    if (initiator) {
      LS_TRY(Bytes m1, hs.WriteMessage1());
      LS_TRY_STATUS(WriteFrame(ctx, *raw, m1));
      LS_TRY(Bytes m2, ReadFrame(ctx, *raw));
      LS_TRY_STATUS(hs.ReadMessage2(m2));
      LS_TRY(Bytes m3, hs.WriteMessage3());
      return WriteFrame(ctx, *raw, m3);
    }
    LS_TRY(Bytes m1, ReadFrame(ctx, *raw));
    LS_TRY_STATUS(hs.ReadMessage1(m1));
    LS_TRY(Bytes m2, hs.WriteMessage2());
    LS_TRY_STATUS(WriteFrame(ctx, *raw, m2));
    LS_TRY(Bytes m3, ReadFrame(ctx, *raw));
    return hs.ReadMessage3(m3);
  };
  if (auto st = run(); !st) {
    raw->Close();
    return st.error();
  }
  LS_TRY(NoiseResult r, hs.Finish());
  SecureResult out;
  out.remotePeer = std::move(r.remotePeer);
  out.remoteKey = std::move(r.remoteKey);
  out.muxer = std::move(r.muxer);
  out.conn = std::make_unique<NoiseConn>(std::move(raw), std::move(r.send), std::move(r.recv));
  return out;
}

}  // namespace lodestash::p2p
