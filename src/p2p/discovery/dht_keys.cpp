// DHT keys of this program: chunk keys from content hashes, the provider role
// key, and the provide/find operations on them.
#include <fmt/format.h>

#include "p2p/discovery/dht_keys.h"
#include "p2p/multiformats/multihash.h"
#include "util/hex.h"

namespace lodestash::p2p {

namespace {

constexpr std::string_view kProviderRoleText = "lodestash-provider-role-v1";

// A chunk key wraps a whole SHA-256 digest; anything shorter or longer would
// announce a key no other box ever asks for.
util::Result<Cid> cidOfDigest(ByteView digest) {
  if (digest.size() != 32) {
    return util::Error::Wrap(util::Errorf("digest is {} bytes, want 32", digest.size()),
                             "encode multihash");
  }
  Bytes mh{static_cast<uint8_t>(kMultihashSha256), 32};
  mh.insert(mh.end(), digest.begin(), digest.end());
  return Cid(kCodecRaw, std::move(mh));
}

}  // namespace

util::Result<Cid> HashToCID(std::string_view hash) {
  auto digest = util::HexDecode(hash);
  if (!digest) return util::Error::Wrap(util::Error::New("invalid hex text"), "decode hash");
  return cidOfDigest(*digest);
}

const Cid& providerRoleCID() {
  static const Cid role = Cid::RawSha256(AsBytes(kProviderRoleText));
  return role;
}

util::Status ProvideHash(const util::Context& ctx, DHT& dht, std::string_view hash) {
  LS_TRY(Cid key, HashToCID(hash));
  return dht.Provide(ctx, key);
}

util::Result<std::vector<AddrInfo>> FindHashProviders(const util::Context& ctx, DHT& dht,
                                                      std::string_view hash, size_t count) {
  LS_TRY(Cid key, HashToCID(hash));
  return dht.FindProviders(ctx, key, count);
}

util::Status ProvideRole(const util::Context& ctx, DHT& dht) {
  return dht.Provide(ctx, providerRoleCID());
}

std::vector<AddrInfo> FindRoleProviders(const util::Context& ctx, DHT& dht, size_t count) {
  return dht.FindProviders(ctx, providerRoleCID(), count);
}

}  // namespace lodestash::p2p
