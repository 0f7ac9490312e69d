// A reliable, ordered byte stream between two endpoints: a TCP socket, or the
// encrypted channel running over one. The stream multiplexer runs on top.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p {

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte into `buf` (0 means the peer closed its side).
  virtual util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) = 0;
  // Writes all of `data`.
  virtual util::Status Write(const util::Context& ctx, ByteView data) = 0;
  // Closes both directions; pending and later reads and writes fail.
  virtual void Close() = 0;
  // Multiaddr text of the local and remote endpoints ("/ip4/127.0.0.1/tcp/4001").
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

}  // namespace lodestash::p2p
