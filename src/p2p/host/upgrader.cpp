#include "p2p/host/upgrader.h"

#include "p2p/core/multistream.h"
#include "p2p/noise/noise_conn.h"

namespace lodestash::p2p {

util::Result<Upgraded> Upgrade(const util::Context& ctx, ConnPtr raw, ByteView identityKey,
                               bool initiator, std::optional<PeerId> expected) {
  if (identityKey.size() != 64) {
    raw->Close();
    return util::Error::New("upgrade: identity key must be a 64-byte Ed25519 key");
  }
  auto security = initiator
                      ? SelectProtocol(ctx, *raw, std::string(kNoiseProtocol))
                      : Negotiate(ctx, *raw, ProtocolMatcher::Of({std::string(kNoiseProtocol)}));
  if (!security) {
    raw->Close();
    return util::Error::Wrap(security.error(), "negotiate security protocol");
  }
  NoiseConfig cfg;
  cfg.initiator = initiator;
  cfg.identityKey.assign(identityKey.begin(), identityKey.end());
  cfg.expectedPeer = std::move(expected);
  LS_TRY(SecureResult sec, SecureConn(ctx, std::move(raw), std::move(cfg)));

  Upgraded up;
  up.remotePeer = std::move(sec.remotePeer);
  up.remoteKey = std::move(sec.remoteKey);
  if (sec.muxer) {
    up.muxer = *sec.muxer;
    up.muxerInHandshake = true;
  } else {
    std::string yamux(kYamuxProtocol);
    auto muxer = initiator ? SelectProtocol(ctx, *sec.conn, yamux)
                           : Negotiate(ctx, *sec.conn, ProtocolMatcher::Of({yamux}));
    if (!muxer) {
      sec.conn->Close();
      return util::Error::Wrap(muxer.error(), "negotiate stream muxer");
    }
    up.muxer = *muxer;
  }
  if (up.muxer != kYamuxProtocol) {
    sec.conn->Close();
    return util::Errorf("unsupported stream muxer \"{}\"", up.muxer);
  }
  up.conn = std::move(sec.conn);
  return up;
}

util::Result<Upgraded> UpgradeOutbound(const util::Context& ctx, ConnPtr raw, ByteView identityKey,
                                       std::optional<PeerId> expected) {
  return Upgrade(ctx, std::move(raw), identityKey, true, std::move(expected));
}

util::Result<Upgraded> UpgradeInbound(const util::Context& ctx, ConnPtr raw, ByteView identityKey) {
  return Upgrade(ctx, std::move(raw), identityKey, false, std::nullopt);
}

}  // namespace lodestash::p2p
