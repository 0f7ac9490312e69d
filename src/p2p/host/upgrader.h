// Connection upgrade: turns a raw TCP connection into a secured channel ready
// for the stream multiplexer.
//
//   1. multistream-select "/noise" (the listener answers "na" to anything
//      else, such as the "/tls/1.0.0" Go proposes first);
//   2. the Noise XX handshake, which proves the remote's identity;
//   3. multistream-select "/yamux/1.0.0" inside the secured channel, unless
//      both sides already agreed on it in the handshake payloads.
//
// When it returns, the muxer is agreed either way: the caller starts yamux on
// `conn` directly (the dialler as client). On failure the raw connection is
// closed.
#pragma once

#include <optional>
#include <string>

#include "p2p/core/conn.h"
#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p {

struct Upgraded {
  ConnPtr conn;       // the secured channel
  PeerId remotePeer;  // proven by the handshake
  PublicKey remoteKey;
  std::string muxer;              // always "/yamux/1.0.0" today
  bool muxerInHandshake = false;  // agreed in the Noise payloads (no extra round trip)
};

// The upgrade with its role given: the initiator proposes the security
// protocol, runs the initiator side of the handshake and becomes the yamux
// client. Normally that is the side that dialled; a hole punch (where both
// sides dialled) fixes the roles by agreement instead. With `expected`, a
// remote proving another identity fails with ErrPeerIdMismatch.
util::Result<Upgraded> Upgrade(const util::Context& ctx, ConnPtr raw, ByteView identityKey,
                               bool initiator, std::optional<PeerId> expected);
// Dialler side (initiator). With `expected`, a remote proving another identity fails with
// ErrPeerIdMismatch. `identityKey` is the 64-byte Ed25519 key.
util::Result<Upgraded> UpgradeOutbound(const util::Context& ctx, ConnPtr raw, ByteView identityKey,
                                       std::optional<PeerId> expected);
// Listener side (responder).
util::Result<Upgraded> UpgradeInbound(const util::Context& ctx, ConnPtr raw, ByteView identityKey);

}  // namespace lodestash::p2p
