// Stream: one multiplexed, protocol-negotiated byte stream to a remote peer.
// Handlers receive one for every accepted inbound stream; Host::NewStream
// returns one for outbound streams. All calls are blocking and take a Context
// whose end (cancel or deadline) makes a waiting call fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "p2p/core/byte_stream.h"
#include "p2p/core/peer_id.h"
#include "p2p/core/stream_errors.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p {

// What a stream knows of the connection it runs on.
struct StreamConnStat {
  uint64_t connId = 0;    // the host's id of the connection, 0 when unknown
  bool outbound = false;  // this side dialled the connection
  bool relayed = false;   // the connection runs through a relay
  bool limited = false;   // ... which limits its duration or data
};

class Stream : public ByteStream {
 public:
  // Reads at least one byte into `buf` (see ByteStream::Read). Fails with
  // ErrEndOfStream, again on every later call, once the remote closed its
  // write side and its data has been read; the stream stays writable until
  // this side closes it too. Fails with ErrStreamReset after a reset and
  // ErrStreamClosed after Close.
  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override = 0;
  // Writes all of `data`, waiting for the remote's flow-control window.
  util::Status Write(const util::Context& ctx, ByteView data) override = 0;
  // Half-close: tells the remote no more data follows (its reads end with
  // ErrEndOfStream); reading still works.
  virtual util::Status CloseWrite() = 0;
  // Closes the write side and stops reading; data that still arrives is
  // discarded. The stream is released once both sides have closed.
  virtual void Close() = 0;
  // Aborts both directions at once; pending calls on either side fail.
  virtual void Reset() = 0;

  virtual PeerId RemotePeer() const = 0;
  // The negotiated protocol identifier ("/ipfs/ping/1.0.0").
  virtual std::string Protocol() const = 0;
  // Multiaddr text of the connection's remote end.
  virtual std::string RemoteAddr() const = 0;
  // The connection's direction and kind; a stream outside a host (a test
  // double) reports the defaults.
  virtual StreamConnStat ConnStat() const { return {}; }
};

using StreamPtr = std::shared_ptr<Stream>;

// Reads exactly buf.size() bytes; an early end of the stream is
// ErrUnexpectedEof.
util::Status ReadFull(const util::Context& ctx, Stream& s, std::span<uint8_t> buf);

// Reads until the remote closes its write side (ErrEndOfStream is the normal
// end here, not an error) and returns everything read. More than `maxBytes`
// is ErrMessageTooLarge (length_prefixed.h) and the stream is reset; other
// read errors are returned as they are.
util::Result<Bytes> ReadToEnd(const util::Context& ctx, Stream& s, size_t maxBytes);

}  // namespace lodestash::p2p
