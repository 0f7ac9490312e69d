/*
 * Keeps one record per peer in an ordered map behind a single mutex. Updates take the lock and go
 * through touchLocked, which creates a missing record and refreshes its lastSeen; lookups copy
 * data out and neither create nor refresh anything. Helpers ending in Locked expect mu_ to be held
 * already, since the mutex is not recursive. The connection count and lastSeen together decide
 * which records collectLocked may drop.
 */
#include "p2p/host/peerstore.h"

#include <algorithm>

namespace lodestash::p2p {

namespace {
// Compares addresses after stripping the peer ID, so the same address with and without the suffix
// is stored once. A repeated address keeps its old position and does not become newer.
void AppendUnique(std::vector<Multiaddr>& to, const std::vector<Multiaddr>& addrs) {
  for (const auto& a : addrs) {
    Multiaddr bare = a.WithoutPeerId();
    if (bare.Empty()) continue;
    if (std::find(to.begin(), to.end(), bare) == to.end()) to.push_back(std::move(bare));
  }
  // New entries go to the back, so trimming the front drops the oldest: 60 stored plus 10 new
  // makes 70, and the first 6 are erased.
  if (to.size() > Peerstore::kMaxAddrsPerPeer) {
    to.erase(to.begin(), to.end() - static_cast<ptrdiff_t>(Peerstore::kMaxAddrsPerPeer));
  }
}
}  // namespace

Peerstore::Record& Peerstore::touchLocked(const PeerId& peer) {
  auto now = util::Clock::now();
  auto [it, added] = peers_.try_emplace(peer);
  // Must be set before the collection below: a default lastSeen is the clock's epoch, which would
  // make the new record look like the oldest of all.
  it->second.lastSeen = now;
  // A flood of new peers is cut back here too, not only by the host's
  // periodic collection; a quarter more than the limit keeps this rare.
  if (added && peers_.size() > limits_.maxPeers + limits_.maxPeers / 4) collectLocked(now);
  // The reference points into the map, so callers use it only while they still hold mu_.
  return it->second;
}

void Peerstore::AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  if (!peer.Valid()) return;
  std::lock_guard lock(mu_);
  AppendUnique(touchLocked(peer).addrs, addrs);
}

void Peerstore::SetAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  if (!peer.Valid()) return;
  std::lock_guard lock(mu_);
  auto& rec = touchLocked(peer);
  // An empty list therefore leaves the peer known but without addresses.
  rec.addrs.clear();
  AppendUnique(rec.addrs, addrs);
}

std::vector<Multiaddr> Peerstore::Addrs(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::vector<Multiaddr>{} : it->second.addrs;
}

void Peerstore::SetProtocols(const PeerId& peer, std::vector<std::string> protocols) {
  if (!peer.Valid()) return;
  // Keeps the first 256 entries and drops the rest.
  if (protocols.size() > kMaxProtocolsPerPeer) protocols.resize(kMaxProtocolsPerPeer);
  std::lock_guard lock(mu_);
  touchLocked(peer).protocols = std::move(protocols);
}

std::vector<std::string> Peerstore::Protocols(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::vector<std::string>{} : it->second.protocols;
}

bool Peerstore::SupportsProtocol(const PeerId& peer, const std::string& protocol) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return false;
  const auto& p = it->second.protocols;
  return std::find(p.begin(), p.end(), protocol) != p.end();
}

void Peerstore::SetAgentVersion(const PeerId& peer, std::string agent) {
  if (!peer.Valid()) return;
  std::lock_guard lock(mu_);
  touchLocked(peer).agentVersion = std::move(agent);
}

std::string Peerstore::AgentVersion(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  // An unknown peer and one that never sent an agent version both give an empty string.
  return it == peers_.end() ? std::string() : it->second.agentVersion;
}

void Peerstore::SetProtocolVersion(const PeerId& peer, std::string version) {
  if (!peer.Valid()) return;
  std::lock_guard lock(mu_);
  touchLocked(peer).protocolVersion = std::move(version);
}

std::string Peerstore::ProtocolVersion(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::string() : it->second.protocolVersion;
}

void Peerstore::SetPublicKey(const PeerId& peer, Bytes publicKeyProto) {
  if (!peer.Valid()) return;
  std::lock_guard lock(mu_);
  touchLocked(peer).publicKey = std::move(publicKeyProto);
}

std::optional<Bytes> Peerstore::PublicKey(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  // Empty both for an unknown peer and for a known one whose key has not been set.
  return it == peers_.end() ? std::nullopt : it->second.publicKey;
}

std::vector<PeerId> Peerstore::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  out.reserve(peers_.size());
  for (const auto& [id, rec] : peers_) out.push_back(id);
  return out;
}

size_t Peerstore::Size() const {
  std::lock_guard lock(mu_);
  return peers_.size();
}

void Peerstore::RemovePeer(const PeerId& peer) {
  std::lock_guard lock(mu_);
  // The connection count goes with the record, so MarkDisconnected has to cope with a peer that is
  // no longer here.
  peers_.erase(peer);
}

void Peerstore::MarkConnected(const PeerId& peer) {
  if (!peer.Valid()) return;
  std::lock_guard lock(mu_);
  // Counts connections, since a peer may have several at once; each call needs a matching
  // MarkDisconnected, or the record never becomes idle.
  ++touchLocked(peer).connections;
}

void Peerstore::MarkDisconnected(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  // The check keeps an unmatched call from wrapping the unsigned count around to a huge value,
  // which would pin the record.
  if (it->second.connections > 0) --it->second.connections;
  it->second.lastSeen = util::Clock::now();
}

size_t Peerstore::GarbageCollect(util::Clock::time_point now) {
  std::lock_guard lock(mu_);
  return collectLocked(now);
}

// Works in two passes: first expired idle records go, then, if the map is still over maxPeers, the
// longest unheard idle ones.
size_t Peerstore::collectLocked(util::Clock::time_point now) {
  size_t before = peers_.size();
  std::vector<std::pair<util::Clock::time_point, PeerId>> idle;
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Record& r = it->second;
    if (r.connections == 0 && now - r.lastSeen > limits_.ttl) {
      it = peers_.erase(it);
      continue;
    }
    if (r.connections == 0) idle.emplace_back(r.lastSeen, it->first);
    ++it;
  }
  if (peers_.size() > limits_.maxPeers) {
    // Connected peers are not candidates, so the map can stay above the limit. With a limit of
    // 4096, 5000 records and 300 idle, 904 are too many but only 300 go.
    size_t excess = std::min(peers_.size() - limits_.maxPeers, idle.size());
    // A partial sort is enough: it moves the `excess` oldest entries to the front, in no
    // particular order.
    std::nth_element(idle.begin(), idle.begin() + static_cast<ptrdiff_t>(excess), idle.end());
    for (size_t i = 0; i < excess; ++i) peers_.erase(idle[i].second);
  }
  return before - peers_.size();
}

}  // namespace lodestash::p2p
