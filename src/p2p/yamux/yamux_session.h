// yamux (/yamux/1.0.0) stream multiplexing over one secured connection.
//
// One reader thread per session parses frames and fills stream buffers; a
// second thread writes the control frames the reader produces (stream ACKs,
// ping answers, resets), so the reader never blocks on a full socket.
// Application threads write their own data frames, as many as the window
// allows (up to 256 KiB) in one connection write; one mutex
// serialises whole batches on the connection.
//
// Bulk data is not copied on its way in: the reader reads the connection
// into chunks of one frame's size and hands a chunk holding exactly one
// frame's payload to its stream as it is (see yamux_chunk.h); only small
// payloads, and the bytes around a frame that shares its chunk, are copied.
//
// Flow control: every stream starts with a 256 KiB window in each direction.
// A stream's receive buffer can never exceed its window (more data than the
// window allows is a protocol error that ends the session), and credit is
// returned to the sender as the application consumes the bytes.
//
// Memory a peer can make a session hold is bounded on every axis:
//   - unread data is counted as the memory it occupies (small frames are
//     packed into shared chunks, and each chunk's bookkeeping counts too),
//     per session and, through a BufferBudget, across all sessions of a
//     host; a stream whose data would pass either bound is reset;
//   - control frames waiting for the connection (acks, ping answers,
//     resets) are bounded: a peer that makes them pile up while it does not
//     read is dropped;
//   - a write to the connection that makes no progress for writeTimeout ends
//     the session (checked by Tick), and a stream waiting longer than
//     streamWriteTimeout for the remote's window fails its Write.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "p2p/core/byte_stream.h"
#include "p2p/core/conn.h"
#include "p2p/yamux/yamux_chunk.h"
#include "p2p/yamux/yamux_frame.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"

namespace lodestash::p2p {

// The session has ended. The same value as the connection's ErrConnClosed, so
// callers test for one "connection closed" whichever layer noticed first.
inline const util::Error& ErrSessionClosed = ErrConnClosed;
inline const util::Error ErrSessionGoingAway = util::Error::New("connection going away");
inline const util::Error ErrTooManyStreams = util::Error::New("too many streams");
// A stream's Write waited streamWriteTimeout for the remote to take data.
inline const util::Error ErrWriteTimeout =
    util::Error::WithCause("write timed out: the peer does not read", util::ErrDeadlineExceeded);

// A count of buffered bytes shared by every session of a host, so that the
// unread data of all connections together stays under one bound.
// Thread-safe.
class BufferBudget {
 public:
  explicit BufferBudget(size_t limit) : limit_(limit) {}
  // Charges n bytes; false (nothing charged) when that would pass the limit.
  bool TryCharge(size_t n);
  void Release(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

struct YamuxConfig {
  uint32_t initialWindow = 256 * 1024;
  // Largest Data payload this side writes in one frame. The default makes a
  // frame's header and payload fill one message of the secure channel
  // (65471 bytes of plaintext, the size it writes) exactly, so the receiver
  // gets whole frames in whole messages.
  uint32_t maxFramePayload = 65471 - yamux::kHeaderSize;
  // Streams the remote may have open at once; SYNs beyond are answered RST.
  size_t maxInboundStreams = 1000;
  size_t maxOutboundStreams = 1000;
  // Memory held by unread data across all streams of the session.
  size_t maxBufferedBytes = 16 * 1024 * 1024;
  // Shared with the other sessions of the host; null for no common bound.
  std::shared_ptr<BufferBudget> hostBudget;
  // Control frames waiting to be written. Past maxControlQueue while a
  // connection write has been stuck for controlStall, the peer is not
  // reading and the session ends; past 64 times that, it ends whatever the
  // writer is doing (a writer merely lagging behind a burst is let be).
  size_t maxControlQueue = 1024;
  util::Duration controlStall = std::chrono::seconds(1);
  // A connection write still in progress after this long ends the session
  // (checked by Tick).
  util::Duration writeTimeout = std::chrono::seconds(10);
  // A stream's Write fails with ErrWriteTimeout after waiting this long for
  // window (the remote application not reading that stream).
  util::Duration streamWriteTimeout = std::chrono::seconds(30);
  // Keep-alive: Tick() sends a ping this often and ends the session when an
  // answer takes longer than pingTimeout.
  util::Duration keepAliveInterval = std::chrono::seconds(30);
  util::Duration pingTimeout = std::chrono::seconds(10);
};

class YamuxSession;

class YamuxStream : public ByteStream {
 public:
  // Reads at least one byte. Fails with ErrEndOfStream (on every call) once
  // the remote has half-closed and the buffer is drained; writing still works
  // until this side closes. Fails with ErrStreamReset after a reset,
  // ErrStreamClosed after Close, ErrSessionClosed when the session ended
  // before the remote's half-close. An empty `buf` returns 0 at once.
  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override;
  // Writes all of `data` in frames within the remote's window. Fails with
  // ErrWriteTimeout when the window stays shut for streamWriteTimeout, or
  // with the context's error.
  util::Status Write(const util::Context& ctx, ByteView data) override;
  util::Status CloseWrite();
  void Close();
  void Reset();

  // Calls `cb` once, as soon as Read would not wait: data is buffered, or
  // the stream ended, was reset or closed, or its session ended. It runs on
  // the calling thread when that is so already, else later on the session's
  // reader thread, so it must not block. A second call replaces a callback
  // that has not run yet; the session drops a pending one when it ends
  // (after running it).
  void OnReadable(std::function<void()> cb);
  // Unread bytes buffered (for tests and accounting).
  size_t Buffered() const;

  uint32_t ID() const { return id_; }
  YamuxSession& Session() const { return *session_; }

  YamuxStream(std::shared_ptr<YamuxSession> session, uint32_t id, uint32_t window);
  ~YamuxStream() override;

 private:
  friend class YamuxSession;

  // Called by the session's reader thread.
  // Ok: buffered; Discarded: dropped (stream closed for reading);
  // WindowExceeded: a protocol error; SessionFull: the session's cap is hit.
  // `data` is copied (small payloads into the last chunk when it has
  // room), unless `own` is given: then `data` is all of own's bytes and the
  // stream takes the chunk itself (own is left empty when it did).
  enum class Push { Ok, Discarded, WindowExceeded, SessionFull, HostFull };
  Push pushData(ByteView data, YamuxChunk* own);
  void onWindowUpdate(uint32_t delta);
  bool onRemoteClose();  // true when this side had closed its write side too
  void onRemoteReset();
  void onSessionClosed();
  // Drops every buffered chunk and returns its memory to the budgets.
  void dropBufferLocked();
  // Takes the pending readable callback when Read would not wait now.
  std::function<void()> takeReadableLocked();
  bool readableLocked() const {
    return buffered_ > 0 || recvClosed_ || reset_ || sessionClosed_ || readClosed_;
  }

  std::shared_ptr<YamuxSession> session_;
  const uint32_t id_;
  const uint32_t maxWindow_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // All guarded by mu_.
  std::deque<YamuxChunk> buf_;      // unread chunks
  size_t buffered_ = 0;             // unread bytes in buf_
  size_t charged_ = 0;              // memory of buf_ as counted against the budgets
  std::function<void()> readable_;  // OnReadable's pending callback
  uint32_t recvWindow_;             // bytes the remote may still send
  uint32_t uncredited_ = 0;         // bytes read but not yet returned as window
  uint32_t sendWindow_;             // bytes this side may still send
  bool sendClosed_ = false;         // this side sent FIN
  bool recvClosed_ = false;         // the remote sent FIN
  bool readClosed_ = false;         // Close() called: incoming data is dropped
  bool reset_ = false;              // either side reset
  bool sessionClosed_ = false;
};

using YamuxStreamPtr = std::shared_ptr<YamuxStream>;

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
 public:
  using StreamCallback = std::function<void(YamuxStreamPtr)>;
  using CloseCallback = std::function<void(const util::Error&)>;

  // Starts the session's threads. `client` is true on the side that dialled
  // (odd stream IDs). onStream is called on the reader thread for every
  // accepted inbound stream and must not block; onClose once at the end.
  static std::shared_ptr<YamuxSession> Start(ConnPtr conn, bool client, YamuxConfig cfg,
                                             StreamCallback onStream, CloseCallback onClose,
                                             util::Log log = {});
  ~YamuxSession();

  util::Result<YamuxStreamPtr> OpenStream(const util::Context& ctx);

  // Sends a ping (or joins the outstanding one) and returns the round trip.
  util::Result<util::Duration> Ping(const util::Context& ctx);
  // The last measured round trip, if any.
  std::optional<util::Duration> RTT() const;
  // Keep-alive step and write watchdog, driven by the owner's timer (about
  // once a second): ends the session when a ping went unanswered for
  // pingTimeout or a connection write has been stuck for writeTimeout.
  void Tick(util::Clock::time_point now);

  // Sends Go Away (normal) and closes the connection.
  void Close();
  bool IsClosed() const;
  // Why the session ended (set once closed).
  std::optional<util::Error> CloseReason() const;

  size_t NumStreams() const;
  // Streams this side opened that are still open.
  size_t NumOutboundStreams() const;
  // Whether a connection write is under way (the watchdog's subject).
  bool WriteInProgress() const { return writeSince_.load() != 0; }
  // Memory held by unread data of all streams, as counted against the caps.
  size_t BufferedBytes() const { return charged_.load(); }
  const Conn& conn() const { return *conn_; }

  YamuxSession(ConnPtr conn, bool client, YamuxConfig cfg, StreamCallback onStream,
               CloseCallback onClose, util::Log log);

 private:
  friend class YamuxStream;

  void readLoop();
  void writeLoop();
  // Reads until `in` holds at least `want` bytes, moving them to a larger
  // chunk first when they would not fit.
  util::Status fill(YamuxChunk& in, size_t want);
  // Handles one frame. A Data frame's payload is the first h.length bytes
  // of `in`; they are consumed, or `in` is handed to the stream whole (and
  // replaced).
  util::Status handleFrame(const yamux::FrameHeader& h, YamuxChunk& in);
  util::Status handleStreamFrame(const yamux::FrameHeader& h, ByteView payload, YamuxChunk* own);
  util::Status handlePing(const yamux::FrameHeader& h);

  // Writes one whole frame; waits for the write lock while ctx allows.
  // A failure after bytes went out ends the session.
  util::Status writeFrame(const util::Context& ctx, const yamux::FrameHeader& h,
                          ByteView payload = {});
  // Writes `data` of stream `id` as Data frames of at most maxFramePayload
  // bytes, all in one connection write (the caller holds the window).
  util::Status writeData(const util::Context& ctx, uint32_t id, ByteView data);
  // Takes the write lock, waiting while ctx allows (false when it ended or
  // the session closed; `err` says which).
  bool lockWrite(const util::Context& ctx, util::Error& err);
  // Queues a control frame for the writer thread (never blocks). False when
  // the queue is full: the peer is not reading, and the caller ends the
  // session (queueControl does so itself).
  bool pushControlLocked(const yamux::FrameHeader& h);
  void queueControl(const yamux::FrameHeader& h);
  util::Error notReading(size_t waiting) const;
  // Bytes of one stream written in one connection write at most, so streams
  // sharing the connection take turns.
  static constexpr size_t kWriteBatch = 256 * 1024;
  // Runs a connection write under the watchdog.
  util::Status connWrite(std::span<const ByteView> parts);
  // Chunks for large data frames, handed back by streams once read, so a
  // stream of frames does not allocate (and fault in) fresh memory for each.
  // takeSpare returns an empty chunk with room for at least len bytes.
  static constexpr size_t kMaxSpare = 4;
  YamuxChunk takeSpare(size_t len);
  void recycle(YamuxChunk&& chunk);
  void removeStream(uint32_t id);
  void closeWith(const util::Error& reason, std::optional<uint32_t> goAwayCode);
  bool isRemoteId(uint32_t id) const { return (id % 2 == 1) != client_; }

  ConnPtr conn_;
  const bool client_;
  const YamuxConfig cfg_;
  StreamCallback onStream_;
  CloseCallback onClose_;
  util::Log log_;
  util::Context ctx_;
  util::CancelFunc cancel_;

  std::timed_mutex writeMu_;  // held for each whole connection write

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // All guarded by mu_.
  std::map<uint32_t, YamuxStreamPtr> streams_;
  size_t inbound_ = 0, outbound_ = 0;
  uint32_t nextId_;
  bool closed_ = false;
  bool remoteGoAway_ = false;
  std::optional<util::Error> closeReason_;
  std::vector<yamux::FrameHeader> control_;
  // Ping state: one outstanding ping at a time.
  uint32_t nextPing_ = 0;
  std::optional<uint32_t> pingOutstanding_;
  util::Clock::time_point pingSent_{};
  uint64_t pingsDone_ = 0;
  std::optional<util::Duration> rtt_;
  util::Clock::time_point lastKeepAlive_{};

  std::atomic<size_t> charged_{0};  // memory of the unread data of all streams
  std::mutex spareMu_;
  std::vector<YamuxChunk> spare_;  // guarded by spareMu_
  bool spareUsed_ = false;         // guarded by spareMu_: taken from since the last Tick
  // When the connection write in progress began (steady clock ticks), 0 when
  // none is.
  std::atomic<int64_t> writeSince_{0};
  std::thread reader_, writer_;
};

}  // namespace lodestash::p2p
