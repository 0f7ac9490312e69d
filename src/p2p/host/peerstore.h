// Peerstore: what the host knows about other peers. Fed by connections (their
// remote addresses), by identify (listen addresses, protocols, agent, public
// key) and by callers that learn addresses elsewhere (DHT, mDNS, rendezvous).
//
// Bounded: a peer that is not connected is forgotten `ttl` after its last
// connection closed (or after the last news of it, when it never connected),
// and beyond maxPeers records the disconnected peers heard of longest ago go
// first. Connected peers are never forgotten. The host marks connections
// and runs GarbageCollect about once a second.
// Thread-safe; every accessor returns copies.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "util/bytes.h"
#include "util/context.h"

namespace lodestash::p2p {

struct PeerstoreLimits {
  util::Duration ttl = std::chrono::minutes(30);
  size_t maxPeers = 4096;
};

class Peerstore {
 public:
  Peerstore() = default;
  explicit Peerstore(PeerstoreLimits limits) : limits_(limits) {}

  // Most addresses kept per peer; the oldest are dropped beyond it so a peer
  // cannot grow the table without bound.
  static constexpr size_t kMaxAddrsPerPeer = 64;
  // Most protocol identifiers kept per peer (identify sends the full list).
  static constexpr size_t kMaxProtocolsPerPeer = 256;

  // Adds addresses (duplicates ignored, "/p2p/<id>" suffixes stripped).
  void AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs);
  // Replaces the peer's addresses.
  void SetAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs);
  std::vector<Multiaddr> Addrs(const PeerId& peer) const;

  // Replaces the peer's protocol list (identify sends the full list).
  void SetProtocols(const PeerId& peer, std::vector<std::string> protocols);
  std::vector<std::string> Protocols(const PeerId& peer) const;
  bool SupportsProtocol(const PeerId& peer, const std::string& protocol) const;

  void SetAgentVersion(const PeerId& peer, std::string agent);
  std::string AgentVersion(const PeerId& peer) const;
  void SetProtocolVersion(const PeerId& peer, std::string version);
  std::string ProtocolVersion(const PeerId& peer) const;

  // The peer's public key as its libp2p PublicKey protobuf bytes.
  void SetPublicKey(const PeerId& peer, Bytes publicKeyProto);
  std::optional<Bytes> PublicKey(const PeerId& peer) const;

  // Every peer with any record.
  std::vector<PeerId> Peers() const;
  size_t Size() const;
  void RemovePeer(const PeerId& peer);

  // A connection to the peer opened / closed. The time-to-live of a peer
  // starts when its last connection closes.
  void MarkConnected(const PeerId& peer);
  void MarkDisconnected(const PeerId& peer);
  // Forgets what the limits say to forget at `now`; returns how many peers.
  size_t GarbageCollect(util::Clock::time_point now);

 private:
  struct Record {
    std::vector<Multiaddr> addrs;
    std::vector<std::string> protocols;
    std::string agentVersion;
    std::string protocolVersion;
    std::optional<Bytes> publicKey;
    size_t connections = 0;
    util::Clock::time_point lastSeen{};  // last news, or when the last connection closed
  };
  // The record of `peer`, created when missing, marked as just heard of.
  Record& touchLocked(const PeerId& peer);
  size_t collectLocked(util::Clock::time_point now);

  const PeerstoreLimits limits_;
  mutable std::mutex mu_;
  std::map<PeerId, Record> peers_;  // guarded by mu_
};

}  // namespace lodestash::p2p
