// Connection upgrade: turns a raw TCP connection into a secured channel ready
// for the stream multiplexer.
//
//   1. multistream-select of the security protocol: the dialler proposes
//      SecurityOptions::protocols in order ("/noise", then "/tls/1.0.0"), the
//      listener accepts any of them (and answers "na" to anything else);
//   2. the Noise XX or TLS 1.3 handshake, which proves the remote's identity;
//   3. multistream-select "/yamux/1.0.0" inside the secured channel, unless
//      the handshake already agreed on it (Noise payloads, TLS ALPN).
//
// When it returns, the muxer is agreed either way: the caller starts yamux on
// `conn` directly (the dialler as client). On failure the raw connection is
// closed.
#pragma once

#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/conn.h"
#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"
#include "p2p/noise/noise_handshake.h"
#include "p2p/tls/tls_conn.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p {

struct Upgraded {
  ConnPtr conn;       // the secured channel
  PeerId remotePeer;  // proven by the handshake
  PublicKey remoteKey;
  std::string muxer;              // always "/yamux/1.0.0" today
  bool muxerInHandshake = false;  // agreed in the handshake (no extra round trip)
  std::string security;           // "/noise" or "/tls/1.0.0"
};

struct SecurityOptions {
  // Proposed in this order when dialling, accepted when dialled. Entries
  // must be kNoiseProtocol or kTlsProtocol.
  std::vector<std::string> protocols = {std::string(kNoiseProtocol), std::string(kTlsProtocol)};
  // The host's TLS certificate and context; when null and TLS is agreed, one
  // is made for this connection (costs a key generation).
  std::shared_ptr<const TlsIdentity> tls;
};

// Checks that `protocols` is a non-empty list of known security protocols.
util::Status ValidateSecurityProtocols(const std::vector<std::string>& protocols);

// The upgrade with its role given: the initiator proposes the security
// protocol, runs the initiator side of the handshake and becomes the yamux
// client. Normally that is the side that dialled; a hole punch (where both
// sides dialled) fixes the roles by agreement instead. With `expected`, a
// remote proving another identity fails with ErrPeerIdMismatch.
util::Result<Upgraded> Upgrade(const util::Context& ctx, ConnPtr raw, ByteView identityKey,
                               bool initiator, std::optional<PeerId> expected,
                               const SecurityOptions& security = {});

// Dialler side (initiator). With `expected`, a remote proving another identity fails with
// ErrPeerIdMismatch. `identityKey` is the 64-byte Ed25519 key.
util::Result<Upgraded> UpgradeOutbound(const util::Context& ctx, ConnPtr raw, ByteView identityKey,
                                       std::optional<PeerId> expected,
                                       const SecurityOptions& security = {});
// Listener side.
util::Result<Upgraded> UpgradeInbound(const util::Context& ctx, ConnPtr raw, ByteView identityKey,
                                      const SecurityOptions& security = {});

}  // namespace lodestash::p2p
