// ClientDeps: what a Client is built from, filled by the box (src/node), the
// tools and the tests:
//
//   client::ClientDeps deps;
//   deps.host = &host;
//   deps.masterKey = masterKey;
//   deps.replicas = 2;
//   deps.localCache = cache;
//   deps.manifestDir = dataDir / "manifests";
//   auto c = client::Client::New(std::move(deps));
//
// Only host, masterKey, localCache and manifestDir are required; every other
// piece may stay empty and the client then runs without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "centerapi/client.h"
#include "client/interfaces.h"
#include "client/tuning.h"
#include "p2p/host/host.h"
#include "storage/block_store.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/log.h"

namespace lodestash::client {

struct ClientDeps {
  // The box's host; must not be null and must outlive the Client.
  p2p::Host* host = nullptr;
  // Provider-record lookups; null: no DHT (reads ask connected peers only,
  // candidates come from connected peers only).
  std::shared_ptr<ProviderFinder> dht;
  // The 64-byte Ed25519 signing key; empty: no root index publication or
  // recovery.
  Bytes signKey;
  // The 32-byte key that encrypts chunks, manifests and the root index.
  Bytes masterKey;
  // The folder kept in sync by Run; empty: none.
  std::filesystem::path syncFolder;
  // Peer-tier replicas per chunk; <= 0 becomes 1.
  int replicas = 0;
  // The local chunk cache; must not be null and must outlive the Client.
  std::shared_ptr<storage::BlockStore> localCache;
  // The manifest folder (not created before Run). The replication, billing
  // and root index sequence files lie beside it.
  std::filesystem::path manifestDir;
  // The center; null: no balance check, roster, leases or billing loop.
  std::shared_ptr<const centerapi::Client> center;
  // Period of the billing loop; <= 0 gives kDefaultEconomyInterval.
  util::Duration economyInterval{0};
  // Days a replicated chunk stays in the local cache; <= 0 gives
  // kDefaultCacheRetentionDays.
  int64_t cacheRetentionDays = 0;
  util::Log log;  // may be empty
  Tuning tuning;
};

}  // namespace lodestash::client
