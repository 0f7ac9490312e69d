/*
 * Moves the pieces out of ClientDeps into the core that the client's components share, and derives
 * sibling paths and the peer list from it.
 */
#include "client/client_core.h"

#include <set>

namespace lodestash::client {

// The manifest store is built from the members, since deps has been moved from by then; manifests
// must stay declared after manifestDir, key and log.
clientCore::clientCore(ClientDeps deps)
    : host(*deps.host),
      dht(std::move(deps.dht)),
      signKey(std::move(deps.signKey)),
      key(std::move(deps.masterKey)),
      syncFolder(std::move(deps.syncFolder)),
      replicas(deps.replicas <= 0 ? 1 : deps.replicas),
      localCache(std::move(deps.localCache)),
      manifestDir(std::move(deps.manifestDir)),
      center(std::move(deps.center)),
      economyInterval(deps.economyInterval <= util::Duration::zero() ? kDefaultEconomyInterval
                                                                     : deps.economyInterval),
      log(std::move(deps.log)),
      tuning(deps.tuning),
      manifests(manifestDir, key, log) {}

std::filesystem::path clientCore::besideManifests(const char* name) const {
  // "/d/manifests" and "billing.json" give "/d/billing.json".
  return (manifestDir / ".." / name).lexically_normal();
}

std::vector<p2p::PeerId> clientCore::connectedPeers() const {
  std::vector<p2p::PeerId> out;
  std::set<p2p::PeerId> seen;
  for (const auto& c : host.Peers()) {
    // The set only filters repeats; the vector keeps the order.
    if (seen.insert(c.peer).second) out.push_back(c.peer);
  }
  return out;
}

}  // namespace lodestash::client
