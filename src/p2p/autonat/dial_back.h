// Dialling a peer back for the AutoNAT server. The dial must open a fresh
// connection (the requester already has one with us, which proves nothing)
// and prove that whoever answers is the requester.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p {

class DialBacker {
 public:
  virtual ~DialBacker() = default;
  // Tries `addrs` in order until one connects and the security handshake
  // proves `peer` there; returns that address after closing the connection.
  // Fails with the last attempt's error, or ctx's when it ends first.
  // Thread-safe.
  virtual util::Result<Multiaddr> DialBack(const util::Context& ctx, const PeerId& peer,
                                           const std::vector<Multiaddr>& addrs) = 0;
};

// Dials TCP from an ephemeral port and runs the security handshake under an
// identity of its own (a random key made at construction), so the peer sees
// an unknown peer on a new connection, as any stranger on the internet would
// reach it. No muxer, no streams: the handshake is the proof.
class TcpDialBacker final : public DialBacker {
 public:
  // Each address gets at most `attemptTimeout` (within the caller's ctx).
  static util::Result<std::unique_ptr<TcpDialBacker>> New(
      util::Duration attemptTimeout = std::chrono::seconds(5));

  util::Result<Multiaddr> DialBack(const util::Context& ctx, const PeerId& peer,
                                   const std::vector<Multiaddr>& addrs) override;

 private:
  TcpDialBacker(Bytes key, util::Duration attemptTimeout)
      : key_(std::move(key)), attemptTimeout_(attemptTimeout) {}
  const Bytes key_;
  const util::Duration attemptTimeout_;
};

}  // namespace lodestash::p2p
