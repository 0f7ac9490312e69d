// peerExchanges: the asking side of the block exchanges with one provider
// (stat, reserve, store, retrieve). Each runs on a stream of its own under
// its own timeout from the tuning, bounded also by the caller's context;
// every answer is read under the exchange's size limit.
//
// Stateless and thread-safe. The core must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/client_core.h"
#include "p2p/core/peer_id.h"
#include "protocol/messages.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::client {

class peerExchanges {
 public:
  explicit peerExchanges(const clientCore& core) : core_(core) {}

  // The peer's stat answer, or the stream or decoding error.
  util::Result<protocol::StatResponse> stat(const util::Context& ctx, const p2p::PeerId& pid);
  // true: reserved; false: no reserve exchange took place (a provider that
  // cannot hold it is still used, unreserved). An error is the provider's
  // refusal ("reserve refused: %s").
  util::Result<bool> reserveOn(const util::Context& ctx, const p2p::PeerId& pid,
                               const std::string& hash, int64_t bytes);
  // Errors: the stream's, or "peer rejected store: %s".
  util::Status storeOn(const util::Context& ctx, const p2p::PeerId& pid, const std::string& hash,
                       ByteView blob);
  // The chunk when the peer answered it and its content hash matches; a
  // mismatch is logged.
  std::optional<Bytes> retrieveFrom(const util::Context& ctx, const p2p::PeerId& pid,
                                    const std::string& hash);

 private:
  const clientCore& core_;
};

}  // namespace lodestash::client
