/*
 * Tries the candidate addresses strictly one after another over plain TCP and returns the first
 * where the handshake proves the expected peer.
 */
#include "p2p/autonat/dial_back.h"

#include <openssl/rand.h>

#include "p2p/core/keys.h"
#include "p2p/host/upgrader.h"
#include "p2p/transport/tcp_transport.h"

namespace lodestash::p2p {

util::Result<std::unique_ptr<TcpDialBacker>> TcpDialBacker::New(util::Duration attemptTimeout) {
  Bytes seed(32);
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return util::Error::New("autonat: no random bytes for the dial-back key");
  }
  return std::unique_ptr<TcpDialBacker>(
      new TcpDialBacker(Ed25519PrivateFromSeed(seed), attemptTimeout));
}

util::Result<Multiaddr> TcpDialBacker::DialBack(const util::Context& ctx, const PeerId& peer,
                                                const std::vector<Multiaddr>& addrs) {
  util::Error last = util::Error::New("no address to dial");
  for (const auto& addr : addrs) {
    if (ctx.Done()) return *ctx.Err();
    // Derived from ctx, so the earlier deadline wins: with 5 s per attempt and 15 s overall, three
    // silent addresses use up the time and a fourth is not tried.
    auto [attempt, cancel] = util::WithTimeout(ctx, attemptTimeout_);
    auto raw = Dial(attempt, addr);
    if (!raw) {
      last = raw.error();
      continue;
    }
    // Connecting is not enough, since another host may answer there; a failed handshake moves on
    // to the next address.
    auto up = UpgradeOutbound(attempt, std::move(*raw), key_, peer);
    if (!up) {
      last = up.error();
      continue;
    }
    up->conn->Close();
    return addr;
  }
  return last;
}

}  // namespace lodestash::p2p
