// DHT keys of this program: the chunk key of a content hash and the provider
// role key, and providing and finding them through the DHT. Thread-safe (the
// DHT is).
#pragma once

#include <string_view>
#include <vector>

#include "p2p/kad/dht.h"
#include "p2p/multiformats/cid.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p {

// The chunk key of a content hash: CIDv1, raw codec, sha2-256 multihash of
// the hash's 32 bytes. Errors "decode hash: %w", "encode multihash: %w".
util::Result<Cid> HashToCID(std::string_view hash);

// The role key every storage provider announces, computed once.
const Cid& providerRoleCID();

util::Status ProvideHash(const util::Context& ctx, DHT& dht, std::string_view hash);
util::Result<std::vector<AddrInfo>> FindHashProviders(const util::Context& ctx, DHT& dht,
                                                      std::string_view hash, size_t count);
util::Status ProvideRole(const util::Context& ctx, DHT& dht);
std::vector<AddrInfo> FindRoleProviders(const util::Context& ctx, DHT& dht, size_t count);

}  // namespace lodestash::p2p
