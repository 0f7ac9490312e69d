#include "p2p/host/peerstore.h"

#include <algorithm>

namespace lodestash::p2p {

namespace {
void AppendUnique(std::vector<Multiaddr>& to, const std::vector<Multiaddr>& addrs) {
  for (const auto& a : addrs) {
    Multiaddr bare = a.WithoutPeerId();
    if (bare.Empty()) continue;
    if (std::find(to.begin(), to.end(), bare) == to.end()) to.push_back(std::move(bare));
  }
  if (to.size() > Peerstore::kMaxAddrsPerPeer) {
    to.erase(to.begin(), to.end() - static_cast<ptrdiff_t>(Peerstore::kMaxAddrsPerPeer));
  }
}
}  // namespace

void Peerstore::AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  if (!peer.Valid()) return;
  std::lock_guard lock(mu_);
  AppendUnique(peers_[peer].addrs, addrs);
}

void Peerstore::SetAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  if (!peer.Valid()) return;
  std::lock_guard lock(mu_);
  auto& rec = peers_[peer];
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
  if (protocols.size() > kMaxProtocolsPerPeer) protocols.resize(kMaxProtocolsPerPeer);
  std::lock_guard lock(mu_);
  peers_[peer].protocols = std::move(protocols);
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
  peers_[peer].agentVersion = std::move(agent);
}

std::string Peerstore::AgentVersion(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::string() : it->second.agentVersion;
}

void Peerstore::SetProtocolVersion(const PeerId& peer, std::string version) {
  if (!peer.Valid()) return;
  std::lock_guard lock(mu_);
  peers_[peer].protocolVersion = std::move(version);
}

std::string Peerstore::ProtocolVersion(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::string() : it->second.protocolVersion;
}

void Peerstore::SetPublicKey(const PeerId& peer, Bytes publicKeyProto) {
  if (!peer.Valid()) return;
  std::lock_guard lock(mu_);
  peers_[peer].publicKey = std::move(publicKeyProto);
}

std::optional<Bytes> Peerstore::PublicKey(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::nullopt : it->second.publicKey;
}

std::vector<PeerId> Peerstore::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  out.reserve(peers_.size());
  for (const auto& [id, rec] : peers_) out.push_back(id);
  return out;
}

void Peerstore::RemovePeer(const PeerId& peer) {
  std::lock_guard lock(mu_);
  peers_.erase(peer);
}

}  // namespace lodestash::p2p
