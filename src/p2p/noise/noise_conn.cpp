#include "p2p/noise/noise_conn.h"

#include <algorithm>
#include <cstring>

namespace lodestash::p2p {
namespace {

// Raw reads take up to this much at a time, enough for several frames, while
// data streams in; a quiet connection keeps kIdleRead.
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kIdleRead = 16 * 1024;
// How long a connection must stay quiet before it gives up its large buffer.
constexpr util::Duration kIdleRelease = std::chrono::seconds(1);
// A write buffer larger than this is let go after the write.
constexpr size_t kKeepWriteBuffer = 128 * 1024;
// A write is encrypted and sent in batches of at most this many bytes.
constexpr size_t kWriteBatch = 16 * kNoiseMaxPlaintext;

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

util::Result<size_t> NoiseConn::ReadMessage(const util::Context& ctx) {
  for (;;) {
    size_t avail = inEnd_ - inStart_;
    size_t frameLen = 0;
    if (avail >= 2) {
      size_t len = static_cast<size_t>(in_[inStart_]) << 8 | in_[inStart_ + 1];
      if (len < noise::kTagLen) {
        return util::Errorf("noise: frame of {} bytes is shorter than its tag", len);
      }
      if (avail >= 2 + len) {
        uint8_t* frame = in_.get() + inStart_ + 2;
        LS_TRY_STATUS(recv_.DecryptInPlace({}, frame, len));
        plainPos_ = inStart_ + 2;
        plainEnd_ = plainPos_ + len - noise::kTagLen;
        inStart_ += 2 + len;
        if (plainEnd_ == plainPos_) continue;  // empty messages carry nothing
        return plainEnd_ - plainPos_;
      }
      frameLen = 2 + len;
    }
    // Need more bytes: at least the rest of this frame, and as much as the
    // buffer holds (256 KiB once data streams in).
    plainPos_ = plainEnd_ = 0;  // consumed; compaction may move what they pointed at
    reserveIn(frameLen > avail ? frameLen - avail : 1);
    std::span<uint8_t> room(in_.get() + inEnd_, inCap_ - inEnd_);
    if (avail == 0 && drained_ && inCap_ > kIdleRead) {
      // Everything was read and the socket had no more: if the connection
      // stays quiet for a while, give up the large buffer for a small one
      // before waiting on.
      LS_TRY(bool ready, raw_->WaitReadable(ctx, kIdleRelease));
      if (!ready) {
        in_ = std::make_unique_for_overwrite<uint8_t[]>(kIdleRead);
        inCap_ = readSize_ = kIdleRead;
        inStart_ = inEnd_ = 0;
        room = std::span<uint8_t>(in_.get(), inCap_);
      }
    }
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

util::Result<size_t> NoiseConn::Read(const util::Context& ctx, std::span<uint8_t> buf) {
  std::lock_guard lock(readMu_);
  if (buf.empty()) return size_t{0};
  if (plainPos_ == plainEnd_) {
    if (readErr_) return *readErr_;
    auto n = ReadMessage(ctx);
    if (!n) {
      // A context end is not the connection's fault, and a clean end leaves
      // the write side to its owner (the raw connection repeats the end);
      // anything else is fatal.
      const util::Error& e = n.error();
      if (!util::Is(e, util::ErrCanceled) && !util::Is(e, util::ErrDeadlineExceeded) &&
          !util::Is(e, ErrEndOfStream)) {
        readErr_ = e;
        raw_->Close();
      }
      return e;
    }
  }
  size_t take = std::min(buf.size(), plainEnd_ - plainPos_);
  std::memcpy(buf.data(), in_.get() + plainPos_, take);
  plainPos_ += take;
  return take;
}

util::Status NoiseConn::Write(const util::Context& ctx, ByteView data) {
  std::lock_guard lock(writeMu_);
  while (!data.empty()) {
    ByteView batch = data.first(std::min(data.size(), kWriteBatch));
    data = data.subspan(batch.size());
    out_.clear();
    size_t pieces = (batch.size() + kNoiseMaxPlaintext - 1) / kNoiseMaxPlaintext;
    out_.reserve(batch.size() + pieces * (2 + noise::kTagLen));
    while (!batch.empty()) {
      ByteView piece = batch.first(std::min(batch.size(), kNoiseMaxPlaintext));
      batch = batch.subspan(piece.size());
      size_t len = piece.size() + noise::kTagLen;
      out_.push_back(static_cast<uint8_t>(len >> 8));
      out_.push_back(static_cast<uint8_t>(len));
      if (auto st = send_.EncryptTo({}, piece, out_); !st) {
        raw_->Close();
        return st.error();
      }
    }
    auto st = raw_->Write(ctx, out_);
    if (out_.capacity() > kKeepWriteBuffer) Bytes().swap(out_);
    LS_TRY_STATUS(st);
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
