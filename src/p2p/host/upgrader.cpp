/*
 * Turns a raw connection into a secured one with an agreed stream muxer. Upgrade checks its
 * inputs, negotiates the security protocol in the clear, runs the Noise or TLS handshake, and
 * settles the muxer inside the secured channel if the handshake did not. Both handshakes are
 * reduced to one Secured value, so the later steps do not depend on which one ran. Ownership of
 * the connection moves along with each step, and whoever holds it at a failure has to close it.
 */
#include "p2p/host/upgrader.h"

#include "p2p/core/multistream.h"
#include "p2p/noise/noise_conn.h"

namespace lodestash::p2p {
namespace {

// The outcome of either security handshake.
struct Secured {
  ConnPtr conn;
  PeerId remotePeer;
  PublicKey remoteKey;
  std::optional<std::string> muxer;  // agreed in the handshake
};

util::Result<Secured> SecureNoise(const util::Context& ctx, ConnPtr raw, ByteView identityKey,
                                  bool outbound, std::optional<PeerId> expected) {
  NoiseConfig cfg;
  cfg.initiator = outbound;
  cfg.identityKey.assign(identityKey.begin(), identityKey.end());
  cfg.expectedPeer = std::move(expected);
  // From here the handshake owns the raw connection, so this function can no longer close it.
  LS_TRY(SecureResult sec, SecureConn(ctx, std::move(raw), std::move(cfg)));
  return Secured{std::move(sec.conn), std::move(sec.remotePeer), std::move(sec.remoteKey),
                 std::move(sec.muxer)};
}

util::Result<Secured> SecureWithTls(const util::Context& ctx, ConnPtr raw, ByteView identityKey,
                                    bool outbound, std::optional<PeerId> expected,
                                    const SecurityOptions& opts) {
  // Holding a shared pointer keeps the identity alive for the whole handshake, whether it came
  // from the options or is made below.
  std::shared_ptr<const TlsIdentity> id = opts.tls;
  if (!id) {
    auto made = TlsIdentity::New(identityKey);
    if (!made) {
      // The raw connection has not been handed over yet, so it must be closed here.
      raw->Close();
      return made.error();
    }
    id = std::move(*made);
  }
  TlsConfig cfg;
  cfg.initiator = outbound;
  cfg.expectedPeer = std::move(expected);
  LS_TRY(TlsSecureResult sec, SecureTls(ctx, std::move(raw), *id, std::move(cfg)));
  return Secured{std::move(sec.conn), std::move(sec.remotePeer), std::move(sec.remoteKey),
                 std::move(sec.muxer)};
}

}  // namespace

// The order is not checked, but it matters to an initiator, which proposes the entries from first
// to last.
util::Status ValidateSecurityProtocols(const std::vector<std::string>& protocols) {
  if (protocols.empty()) return util::Error::New("no security protocol");
  for (const auto& p : protocols) {
    if (p != kNoiseProtocol && p != kTlsProtocol) {
      return util::Errorf("unknown security protocol \"{}\"", p);
    }
  }
  return util::Ok();
}

util::Result<Upgraded> Upgrade(const util::Context& ctx, ConnPtr raw, ByteView identityKey,
                               bool initiator, std::optional<PeerId> expected,
                               const SecurityOptions& opts) {
  if (identityKey.size() != 64) {
    raw->Close();
    return util::Error::New("upgrade: identity key must be a 64-byte Ed25519 key");
  }
  // Checked before anything is sent. It also makes the two-way choice below sufficient: an agreed
  // protocol that is not TLS must be Noise, so a third protocol would need its own branch there.
  if (auto st = ValidateSecurityProtocols(opts.protocols); !st) {
    raw->Close();
    return st.error();
  }
  auto security = initiator ? SelectOneOf(ctx, *raw, opts.protocols)
                           : Negotiate(ctx, *raw, ProtocolMatcher::Of(opts.protocols));
  if (!security) {
    raw->Close();
    return util::Error::Wrap(security.error(), "negotiate security protocol");
  }
  // Only the chosen branch is evaluated, so `raw` and `expected` are moved from once.
  auto secured =
      *security == kTlsProtocol
          ? SecureWithTls(ctx, std::move(raw), identityKey, initiator, std::move(expected), opts)
          : SecureNoise(ctx, std::move(raw), identityKey, initiator, std::move(expected));
  LS_TRY(Secured sec, std::move(secured));

  Upgraded up;
  up.security = *security;
  up.remotePeer = std::move(sec.remotePeer);
  up.remoteKey = std::move(sec.remoteKey);
  if (sec.muxer) {
    up.muxer = *sec.muxer;
    up.muxerInHandshake = true;
  } else {
    std::string yamux(kYamuxProtocol);
    // Runs on the secured connection, not the raw one, so the choice of muxer is encrypted. The
    // two sides must take opposite roles here, as in the security negotiation.
    auto muxer = initiator ? SelectProtocol(ctx, *sec.conn, yamux)
                          : Negotiate(ctx, *sec.conn, ProtocolMatcher::Of({yamux}));
    if (!muxer) {
      sec.conn->Close();
      return util::Error::Wrap(muxer.error(), "negotiate stream muxer");
    }
    up.muxer = *muxer;
  }
  // Matters for a muxer named by the handshake; the negotiation above offers nothing but yamux.
  if (up.muxer != kYamuxProtocol) {
    sec.conn->Close();
    return util::Errorf("unsupported stream muxer \"{}\"", up.muxer);
  }
  // Moved last, because the failure paths above still need sec.conn to close it.
  up.conn = std::move(sec.conn);
  return up;
}

util::Result<Upgraded> UpgradeOutbound(const util::Context& ctx, ConnPtr raw, ByteView identityKey,
                                       std::optional<PeerId> expected,
                                       const SecurityOptions& security) {
  return Upgrade(ctx, std::move(raw), identityKey, true, std::move(expected), security);
}

util::Result<Upgraded> UpgradeInbound(const util::Context& ctx, ConnPtr raw, ByteView identityKey,
                                      const SecurityOptions& security) {
  // A listener cannot know in advance who is calling, so no identity is expected; the caller reads
  // the proven one from remotePeer.
  return Upgrade(ctx, std::move(raw), identityKey, false, std::nullopt, security);
}

}  // namespace lodestash::p2p
