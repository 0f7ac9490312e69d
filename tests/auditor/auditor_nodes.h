// Real peers on loopback for the auditor's tests and benchmark: providers
// (host, DHT, block store and the provider service, as a box runs them) and
// scripted peers whose stream handlers a test writes, all joined to one hub
// host (the center's) so that their DHT records reach it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "crypto/cryptostore.h"
#include "p2p/core/keys.h"
#include "p2p/discovery/dht_keys.h"
#include "p2p/host/host.h"
#include "p2p/kad/dht.h"
#include "provider/dht_announcer.h"
#include "provider/provider.h"
#include "storage/block_store.h"
#include "util/hex.h"
#include "util/testing/eventually.h"

namespace lodestash::center::testing {

using namespace std::chrono_literals;

struct Chunk {
  Bytes data;
  std::string hash;
};
// A chunk of `size` bytes that differs for every n.
inline Chunk MakeChunk(uint32_t n, size_t size = 4096) {
  Bytes d(size);
  for (size_t i = 0; i < size; ++i)
    d[i] = static_cast<uint8_t>((n * 131 + i * 7 + (i >> 8)) ^ (n >> 8));
  return {d, crypto::ContentHash(d)};
}

inline std::unique_ptr<p2p::Host> LoopbackHost(uint32_t seed) {
  p2p::HostOptions o;
  Bytes s(32, 0);
  for (int i = 0; i < 4; ++i) s[i] = static_cast<uint8_t>(seed >> (8 * i));
  s[31] = 0xa5;
  o.identityKey = p2p::Ed25519PrivateFromSeed(s);
  o.listenIp = "127.0.0.1";
  auto h = p2p::Host::Create(std::move(o));
  return h.ok() ? std::move(*h) : nullptr;
}

// A peer with a host and a DHT on loopback.
struct Peer {
  std::unique_ptr<p2p::Host> host;
  std::shared_ptr<p2p::DHT> dht;

  bool Start(uint32_t seed, const util::Context& life) {
    host = LoopbackHost(seed);
    if (!host) return false;
    auto d = p2p::StartDHT(life, *host);
    if (!d) return false;
    dht = std::move(*d);
    return true;
  }
  std::string ID() const { return host->ID().ToString(); }
  p2p::AddrInfo Info() const { return {host->ID(), host->Addrs()}; }
  // Connects to the hub and waits until each has the other in its routing
  // table, so that announcements and lookups cross between them.
  bool Join(Peer& hub) {
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 20s);
    bool ok = host->Connect(ctx, hub.Info()).ok() && util::testing::Eventually([&] {
                return dht->RoutingTable().Size() > 0 &&
                       hub.dht->RoutingTable().Contains(
                           p2p::kad::PeerKey(AsString(host->ID().ToBytes())));
              });
    cancel();
    return ok;
  }
  bool ProvideRole() {
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 30s);
    bool ok = p2p::ProvideRole(ctx, *dht).ok();
    cancel();
    return ok;
  }
  bool Announce(const std::string& hash) {
    auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), 30s);
    bool ok = p2p::ProvideHash(ctx, *dht, hash).ok();
    cancel();
    return ok;
  }
  // A dead peer: no more answers, connections closed.
  void Stop() {
    if (dht) dht->Close();
    if (host) host->Close();
  }
};

// A storage provider as a box runs it, with its own signing key.
struct ProviderNode : Peer {
  std::shared_ptr<storage::BlockStore> store;
  std::shared_ptr<provider::Provider> service;
  Bytes signPub;

  bool Start(uint32_t seed, const std::filesystem::path& dir, int64_t capacity,
             const util::Context& life, util::Log log = {}) {
    if (!Peer::Start(seed, life)) return false;
    auto s = storage::BlockStore::Open(dir / "provided", capacity);
    if (!s) return false;
    store = std::move(*s);
    signPub = Bytes(32, 0);
    for (int i = 0; i < 4; ++i) signPub[i] = static_cast<uint8_t>(seed >> (8 * i));
    signPub[31] = 0x5a;
    provider::ProviderDeps deps;
    deps.host = host.get();
    deps.store = store;
    deps.ownersPath = dir / "provided.owners.json";
    deps.rootIndexPath = dir / "rootindex_store.json";
    deps.dht = std::make_shared<provider::DHTAnnouncer>(dht);
    deps.signPubKey = signPub;
    deps.log = std::move(log);
    service = provider::Provider::New(std::move(deps));
    return true;
  }
  std::string Pub() const { return util::HexEncode(signPub); }
  // Stores the block and announces it, as the provider does after a store.
  bool Hold(const Chunk& c) { return store->Put(c.hash, c.data).ok() && Announce(c.hash); }
  // No room left for anything more.
  void Fill() { store->SetCapacity(store->Usage().used); }
  void Stop() {
    service.reset();
    Peer::Stop();
  }
};

// A peer whose answers the test writes: one handler per protocol identifier.
struct ScriptedNode : Peer {
  void Handle(const std::string& protocolId, p2p::StreamHandler h) {
    host->SetStreamHandler(protocolId, std::move(h));
  }
};

}  // namespace lodestash::center::testing
