// A reliable, ordered byte stream between two endpoints: a TCP socket, or the
// encrypted channel running over one. The stream multiplexer runs on top.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "p2p/core/byte_stream.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p {

class Conn : public ByteStream {
 public:
  // Reads at least one byte into `buf` (see ByteStream::Read). Fails with
  // ErrEndOfStream, again on every later call, once the peer closed the
  // connection and all its data was read; with ErrConnClosed (or the
  // implementation's own closed error) after Close on this side.
  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override = 0;
  // Writes all of `data`.
  util::Status Write(const util::Context& ctx, ByteView data) override = 0;
  // Writes the concatenation of `parts` as one Write of it would: another
  // writer's bytes never land between them. Lets a caller send a header and
  // the payload it describes without first copying them together; the
  // default does that copy, a secured channel encrypts the parts from where
  // they are.
  virtual util::Status WriteV(const util::Context& ctx, std::span<const ByteView> parts) {
    if (parts.size() == 1) return Write(ctx, parts[0]);
    Bytes all;
    for (ByteView p : parts) all.insert(all.end(), p.begin(), p.end());
    return Write(ctx, all);
  }
  // Waits up to `limit` (or until ctx ends) for input: true when a Read
  // would not wait now (data, the peer's end or an error is there), false
  // when `limit` passed first; ctx's error when it ended. Lets a reader give
  // up large buffers on a quiet connection before it settles into a long
  // wait. The default cannot tell and returns true at once.
  virtual util::Result<bool> WaitReadable(const util::Context& ctx, util::Duration limit) {
    (void)ctx;
    (void)limit;
    return true;
  }
  // Whether a Read would return data from what this side holds already,
  // without waiting on the network (a secured channel with a whole message
  // buffered). False when it cannot tell, which is always safe.
  virtual bool HasBufferedInput() { return false; }
  // Closes both directions; pending and later reads and writes fail, and the
  // peer's reads end with ErrEndOfStream once they have drained the data.
  virtual void Close() = 0;
  // Multiaddr text of the local and remote endpoints ("/ip4/127.0.0.1/tcp/4001").
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Returned by Read and Write once the connection is closed. The stream
// multiplexer reports the end of its session with this same value.
inline const util::Error ErrConnClosed = util::Error::New("connection closed");

using ConnPtr = std::unique_ptr<Conn>;

// The stream multiplexer every secured connection runs.
inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";

}  // namespace lodestash::p2p
