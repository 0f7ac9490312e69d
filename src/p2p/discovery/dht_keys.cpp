// DHT keys of this program: chunk keys from content hashes, the provider role
// key, and the provide/find operations on them.
#include <fmt/format.h>

#include "p2p/discovery/dht_keys.h"
#include "p2p/multiformats/multihash.h"

namespace lodestash::p2p {

namespace {

constexpr std::string_view kProviderRoleText = "lodestash-provider-role-v1";

// The digest bytes of a hexadecimal text, with the position of the first
// offending character on failure.
util::Result<Bytes> decodeHex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? s[i] : s[i + 1];
      return util::Errorf("invalid byte {:?} in hex text", bad);
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (s.size() % 2) {
    if (nibble(s.back()) < 0) return util::Errorf("invalid byte {:?} in hex text", s.back());
    return util::Error::New("odd length hex string");
  }
  return out;
}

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
  auto digest = decodeHex(hash);
  if (!digest) return util::Error::Wrap(digest.error(), "decode hash");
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
