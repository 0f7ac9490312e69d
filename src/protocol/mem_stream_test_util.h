// An in-memory pair of p2p::Streams for tests of the framing and handlers
// without a host: each direction is a byte queue with half-close and reset,
// and each end reports a fixed remote peer. Reads after the other end's
// CloseWrite drain the queue, then fail with p2p::ErrEndOfStream.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "p2p/core/stream.h"

namespace lodestash::protocol::testing {

class MemStream : public p2p::Stream {
 public:
  struct Pipe {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<uint8_t> data;  // guarded by mu
    bool closed = false;       // writer half-closed; guarded by mu
    bool reset = false;        // guarded by mu
    bool readerGone = false;   // reader closed its side; guarded by mu
  };

  MemStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, p2p::PeerId remote,
            std::string protocol)
      : in_(std::move(in)),
        out_(std::move(out)),
        remote_(std::move(remote)),
        protocol_(std::move(protocol)) {}

  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    std::unique_lock lock(in_->mu);
    bool ready = ctx.Wait(in_->cv, lock,
                          [&] { return !in_->data.empty() || in_->closed || in_->reset; });
    if (in_->reset) return p2p::ErrStreamReset;
    if (!ready) return *ctx.Err();
    if (in_->readerGone) return p2p::ErrStreamClosed;
    if (in_->data.empty()) return p2p::ErrEndOfStream;  // half-closed and drained
    size_t n = std::min(buf.size(), in_->data.size());
    std::copy_n(in_->data.begin(), n, buf.begin());
    in_->data.erase(in_->data.begin(), in_->data.begin() + n);
    return n;
  }

  util::Status Write(const util::Context&, ByteView data) override {
    std::lock_guard lock(out_->mu);
    if (out_->reset) return p2p::ErrStreamReset;
    if (out_->closed) return p2p::ErrStreamClosed;
    if (!out_->readerGone) out_->data.insert(out_->data.end(), data.begin(), data.end());
    writes_++;
    out_->cv.notify_all();
    return util::Ok();
  }

  util::Status CloseWrite() override {
    std::lock_guard lock(out_->mu);
    out_->closed = true;
    out_->cv.notify_all();
    return util::Ok();
  }

  void Close() override {
    (void)CloseWrite();
    std::lock_guard lock(in_->mu);
    in_->readerGone = true;
    in_->data.clear();
    closedByUs_ = true;
  }

  void Reset() override {
    for (auto* p : {in_.get(), out_.get()}) {
      std::lock_guard lock(p->mu);
      p->reset = true;
      p->cv.notify_all();
    }
    resetByUs_ = true;
  }

  p2p::PeerId RemotePeer() const override { return remote_; }
  std::string Protocol() const override { return protocol_; }
  std::string RemoteAddr() const override { return ""; }

  bool ResetByUs() const { return resetByUs_; }
  bool ClosedByUs() const { return closedByUs_; }
  int Writes() const { return writes_; }

 private:
  std::shared_ptr<Pipe> in_, out_;
  p2p::PeerId remote_;
  const std::string protocol_;
  std::atomic<bool> resetByUs_{false};
  std::atomic<bool> closedByUs_{false};
  std::atomic<int> writes_{0};
};

// (asker, answerer) of one exchange: both ends report `protocol`, the
// asker's remote is `answererId` and the reverse.
inline std::pair<std::shared_ptr<MemStream>, std::shared_ptr<MemStream>> NewMemStreamPair(
    std::string protocol = {}, p2p::PeerId askerId = {}, p2p::PeerId answererId = {}) {
  auto a2b = std::make_shared<MemStream::Pipe>();
  auto b2a = std::make_shared<MemStream::Pipe>();
  return {std::make_shared<MemStream>(b2a, a2b, answererId, protocol),
          std::make_shared<MemStream>(a2b, b2a, askerId, protocol)};
}

}  // namespace lodestash::protocol::testing
