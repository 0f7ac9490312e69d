// yamux (/yamux/1.0.0) stream multiplexing over one secured connection.
//
// One reader thread per session parses frames and fills stream buffers; a
// second thread writes the control frames the reader produces (stream ACKs,
// ping answers, resets), so the reader never blocks on a full socket.
// Application threads write their own data frames; one mutex serialises
// whole frames on the connection.
//
// Flow control: every stream starts with a 256 KiB window in each direction.
// A stream's receive buffer can never exceed its window (more data than the
// window allows is a protocol error that ends the session), and credit is
// returned to the sender as the application consumes the bytes. The unread
// bytes of all streams of a session are capped too: a stream whose data would
// pass the cap is reset.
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

struct YamuxConfig {
  uint32_t initialWindow = 256 * 1024;
  // Largest Data payload this side writes in one frame.
  uint32_t maxFramePayload = 64 * 1024;
  // Streams the remote may have open at once; SYNs beyond are answered RST.
  size_t maxInboundStreams = 1000;
  size_t maxOutboundStreams = 1000;
  // Unread bytes across all streams of the session.
  size_t maxBufferedBytes = 64 * 1024 * 1024;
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
  util::Status Write(const util::Context& ctx, ByteView data) override;
  util::Status CloseWrite();
  void Close();
  void Reset();

  uint32_t ID() const { return id_; }
  YamuxSession& Session() const { return *session_; }

  YamuxStream(std::shared_ptr<YamuxSession> session, uint32_t id, uint32_t window);

 private:
  friend class YamuxSession;

  // Called by the session's reader thread.
  // Ok: buffered; Discarded: dropped (stream closed for reading);
  // WindowExceeded: a protocol error; SessionFull: the session's cap is hit.
  enum class Push { Ok, Discarded, WindowExceeded, SessionFull };
  Push pushData(Bytes data);
  void onWindowUpdate(uint32_t delta);
  bool onRemoteClose();  // true when this side had closed its write side too
  void onRemoteReset();
  void onSessionClosed();

  std::shared_ptr<YamuxSession> session_;
  const uint32_t id_;
  const uint32_t maxWindow_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // All guarded by mu_.
  std::deque<Bytes> buf_;       // unread chunks; the first may be partly read
  size_t bufOffset_ = 0;        // bytes already read from buf_.front()
  size_t buffered_ = 0;         // unread bytes in buf_
  uint32_t recvWindow_;         // bytes the remote may still send
  uint32_t uncredited_ = 0;     // bytes read but not yet returned as window
  uint32_t sendWindow_;         // bytes this side may still send
  bool sendClosed_ = false;     // this side sent FIN
  bool recvClosed_ = false;     // the remote sent FIN
  bool readClosed_ = false;     // Close() called: incoming data is dropped
  bool reset_ = false;          // either side reset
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
  // Keep-alive step, driven by the owner's timer.
  void Tick(util::Clock::time_point now);

  // Sends Go Away (normal) and closes the connection.
  void Close();
  bool IsClosed() const;
  // Why the session ended (set once closed).
  std::optional<util::Error> CloseReason() const;

  size_t NumStreams() const;
  const Conn& conn() const { return *conn_; }

  YamuxSession(ConnPtr conn, bool client, YamuxConfig cfg, StreamCallback onStream,
               CloseCallback onClose, util::Log log);

 private:
  friend class YamuxStream;

  void readLoop();
  void writeLoop();
  util::Status handleFrame(const yamux::FrameHeader& h, Bytes payload);
  util::Status handleStreamFrame(const yamux::FrameHeader& h, Bytes payload);
  void handlePing(const yamux::FrameHeader& h);

  // Writes one whole frame; waits for the write lock while ctx allows.
  // A failure after bytes went out ends the session.
  util::Status writeFrame(const util::Context& ctx, const yamux::FrameHeader& h,
                          ByteView payload = {});
  // Queues a control frame for the writer thread (never blocks).
  void queueControl(const yamux::FrameHeader& h);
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

  std::timed_mutex writeMu_;
  Bytes writeBuf_;  // guarded by writeMu_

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

  std::atomic<size_t> buffered_{0};  // unread bytes of all streams
  std::thread reader_, writer_;
};

}  // namespace lodestash::p2p
