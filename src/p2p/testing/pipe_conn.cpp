/*
 * Builds two connection ends in one process from two shared byte queues, crossed so that the queue
 * one end writes is the queue the other reads. Both ends share ownership of both queues, so one
 * end may be destroyed while its peer still drains what was sent. Each queue has its own mutex and
 * condition variable, on which readers wait for bytes and writers for room.
 */
#include "p2p/testing/pipe_conn.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace lodestash::p2p {

namespace {

inline const util::Error ErrPipeClosed = util::Error::New("pipe closed");

// One direction of the pair.
struct Pipe {
  std::mutex mu;
  // Readers and writers wait on the same variable, so changes use notify_all: notify_one could
  // wake a thread whose condition still does not hold.
  std::condition_variable_any cv;
  std::deque<uint8_t> data;  // guarded by mu
  bool writerClosed = false;  // guarded by mu: no more data will come (EOF)
  bool readerClosed = false;  // guarded by mu: reads and writes fail
  size_t capacity = 0;
};

class PipeConn : public Conn {
 public:
  PipeConn(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, std::string local,
           std::string remote)
      : in_(std::move(in)), out_(std::move(out)), local_(std::move(local)),
        remote_(std::move(remote)) {}
  ~PipeConn() override { Close(); }

  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    std::unique_lock lock(in_->mu);
    bool ready = ctx.Wait(in_->cv, lock, [&] {
      return !in_->data.empty() || in_->writerClosed || in_->readerClosed;
    });
    if (!ready) return *ctx.Err();
    // Tested before the data, so closing this end discards bytes still queued for it.
    if (in_->readerClosed) return ErrPipeClosed;
    if (in_->data.empty()) return ErrEndOfStream;  // the writer closed and all is read
    size_t n = std::min(buf.size(), in_->data.size());
    std::copy_n(in_->data.begin(), n, buf.begin());
    in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<ptrdiff_t>(n));
    in_->cv.notify_all();
    return n;
  }

  util::Status Write(const util::Context& ctx, ByteView data) override {
    std::unique_lock lock(out_->mu);
    while (!data.empty()) {
      bool ready = ctx.Wait(out_->cv, lock, [&] {
        return out_->readerClosed || out_->writerClosed || out_->capacity == 0 ||
               out_->data.size() < out_->capacity;
      });
      // Earlier chunks may be queued already, so a failed Write does not mean that nothing was
      // sent.
      if (!ready) return *ctx.Err();
      if (out_->readerClosed || out_->writerClosed) return ErrPipeClosed;
      size_t room = out_->capacity == 0 ? data.size() : out_->capacity - out_->data.size();
      // With capacity 4, writing 10 bytes to a reader that empties the queue each time appends 4,
      // 4 and 2.
      size_t n = std::min(room, data.size());
      out_->data.insert(out_->data.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      data = data.subspan(n);
      out_->cv.notify_all();
    }
    return util::Ok();
  }

  void Close() override {
    // The two mutexes are held one after the other, not together, so both ends closing at once
    // cannot deadlock.
    for (auto* p : {in_.get(), out_.get()}) {
      std::lock_guard lock(p->mu);
      if (p == in_.get()) p->readerClosed = true;
      else p->writerClosed = true;
      p->cv.notify_all();
    }
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<Pipe> in_, out_;
  std::string local_, remote_;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> NewPipeConnPair(size_t capacity) {
  auto ab = std::make_shared<Pipe>();
  auto ba = std::make_shared<Pipe>();
  ab->capacity = ba->capacity = capacity;
  std::string a = "/ip4/127.0.0.1/tcp/1", b = "/ip4/127.0.0.1/tcp/2";
  return {std::make_unique<PipeConn>(ba, ab, a, b), std::make_unique<PipeConn>(ab, ba, b, a)};
}

}  // namespace lodestash::p2p
