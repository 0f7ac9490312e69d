// clientCore: the pieces every component of the client shares, fixed when
// the Client is built: the host, the DHT lookups, the keys, the sync folder,
// the replica target, the local cache, the manifest store, the center client,
// the log and the tuning.
//
// Thread-safe: every member is either immutable or an object that is safe
// to use from several threads (the host, the cache, the manifest store, the
// center client). The Client owns the core; every component holds a
// reference to it and must not outlive it.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "centerapi/client.h"
#include "client/client_deps.h"
#include "client/interfaces.h"
#include "client/manifest_store.h"
#include "client/tuning.h"
#include "p2p/core/peer_id.h"
#include "p2p/host/host.h"
#include "storage/block_store.h"
#include "util/bytes.h"
#include "util/log.h"

namespace lodestash::client {

struct clientCore {
  // Takes the pieces of deps (host and localCache must not be null); a
  // replica target <= 0 becomes 1, an economy interval <= 0 becomes
  // kDefaultEconomyInterval. deps.cacheRetentionDays is not kept here: the
  // Reader owns the retention.
  explicit clientCore(ClientDeps deps);

  // The file `name` in the folder that holds the manifest folder, cleaned
  // lexically (the manifest folder need not exist yet).
  std::filesystem::path besideManifests(const char* name) const;
  // Connected peers in the host's order, each once.
  std::vector<p2p::PeerId> connectedPeers() const;

  p2p::Host& host;
  const std::shared_ptr<ProviderFinder> dht;  // may be null
  const Bytes signKey;                        // may be empty
  const Bytes key;                            // the master key
  const std::filesystem::path syncFolder;     // may be empty
  const int replicas;
  const std::shared_ptr<storage::BlockStore> localCache;
  const std::filesystem::path manifestDir;
  const std::shared_ptr<const centerapi::Client> center;  // may be null
  const util::Duration economyInterval;
  const util::Log log;
  const Tuning tuning;
  manifestStore manifests;
};

}  // namespace lodestash::client
