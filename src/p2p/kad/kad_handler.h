// Answers to incoming DHT requests, as pure functions from request to reply.
// The server loop decodes a request, calls HandleRequest and writes the reply
// (if any); an error means the request is refused and the stream is reset.
#pragma once

#include <functional>
#include <optional>

#include "p2p/kad/kad_message.h"
#include "p2p/kad/kad_provider_store.h"
#include "p2p/kad/kad_routing_table.h"

namespace lodestash::p2p::kad {

struct HandlerEnv {
  const RoutingTable* table = nullptr;
  ProviderStore* providers = nullptr;
  // Binary multiaddrs known for a peer (this host's own for its own ID).
  std::function<std::vector<std::string>(const PeerKey&)> addrsOf;
  // Whether this host is connected to the peer right now.
  std::function<bool(const PeerKey&)> connected;
  TimePoint now{};
};

// The reply to `req` from `sender`, nullopt for one-way requests
// (ADD_PROVIDER), or an error for requests that are refused: unknown or
// unsupported types, bad keys, and provider records not about the sender.
util::Result<std::optional<Message>> HandleRequest(const HandlerEnv& env, const PeerKey& sender,
                                                   const Message& req);

// The closest peers with known addresses to `key` that this host can tell
// `requester` about: never the requester itself, at most k.
std::vector<KadPeer> CloserPeers(const HandlerEnv& env, const std::string& key,
                                 const PeerKey& requester);

}  // namespace lodestash::p2p::kad
