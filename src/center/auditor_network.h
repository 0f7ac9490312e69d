// What the auditor needs of the peer network, as one narrow interface: find
// the announced holders of a chunk and the storage providers, connect to a
// peer, and the three exchanges it makes with providers (stat, retrieve,
// store). The center links only this; the implementation on a real libp2p
// host and DHT lives in center/net, and tests use a fake of it.
//
// Every call is bounded by its Context (the auditor gives each its own
// deadline) and returns promptly once the Context ends. Implementations must
// be safe to call from one thread at a time at least; the auditor never calls
// concurrently.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "protocol/messages.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::center {

class AuditorNetwork {
 public:
  virtual ~AuditorNetwork() = default;

  // False when the network has no DHT: lookups then find nothing and every
  // check that needs one fails.
  virtual bool HasDHT() const = 0;
  // False while the DHT knows no peer to ask (its routing table is empty, as
  // right after a start with no official node reachable, or without a DHT).
  // A lookup then finds no one, so a failed check says nothing about the
  // provider.
  virtual bool HasPeers() const = 0;

  // Up to `count` providers of the chunk key of `hash` (a content hash) in
  // arrival order, or the key conversion's error. When `enough` is given and
  // returns true for a provider, the search stops soon after that provider
  // arrived (a few more from the same answer may follow it). A search that
  // ends with ctx returns what arrived.
  virtual util::Result<std::vector<p2p::AddrInfo>> FindHashProviders(
      const util::Context& ctx, std::string_view hash, size_t count,
      const std::function<bool(const p2p::AddrInfo&)>& enough) = 0;
  // Up to `count` providers of the storage provider role key, in arrival order.
  virtual std::vector<p2p::AddrInfo> FindRoleProviders(const util::Context& ctx, size_t count) = 0;

  // Connects to the peer at the given addresses (an existing connection is
  // reused).
  virtual util::Status Connect(const util::Context& ctx, const p2p::AddrInfo& peer) = 0;

  // One exchange each on a new stream to an already known peer. Stream,
  // framing and decoding failures are errors; the answer is returned as it
  // came (its contents are judged by the caller).
  virtual util::Result<protocol::StatResponse> Stat(const util::Context& ctx,
                                                    const p2p::PeerId& peer) = 0;
  virtual util::Result<protocol::RetrieveResponse> Retrieve(const util::Context& ctx,
                                                            const p2p::PeerId& peer,
                                                            std::string_view hash) = 0;
  virtual util::Result<protocol::StoreResponse> Store(const util::Context& ctx,
                                                      const p2p::PeerId& peer,
                                                      std::string_view hash, ByteView data) = 0;
};

}  // namespace lodestash::center
