/*
 * Builds peer IDs from keys and converts them to and from binary and text. An ID is stored as its
 * multihash bytes, which the output methods encode directly. Both text forms are reduced to those
 * bytes and go through FromBytes, so they meet the same checks as binary input; IDs derived from a
 * key are built without them.
 */
#include "p2p/core/peer_id.h"

#include "p2p/multiformats/base32.h"
#include "p2p/multiformats/base58.h"
#include "p2p/multiformats/cid.h"
#include "p2p/multiformats/multihash.h"

namespace lodestash::p2p {
namespace {
// Keys whose protobuf is at most this long are inlined in the ID.
constexpr size_t kMaxInlineKeyLength = 42;

// "invalid peer id: <detail>", keeping ErrInvalidPeerId in the chain.
template <class... Args>
util::Error Invalid(fmt::format_string<Args...> f, Args&&... args) {
  return util::Error::WithCause(
      fmt::format("{}: {}", ErrInvalidPeerId.Message(), fmt::format(f, std::forward<Args>(args)...)),
      ErrInvalidPeerId);
}
}  // namespace

PeerId PeerId::FromPublicKeyProto(ByteView proto) {
  // An Ed25519 protobuf has 36 bytes, 4 of framing and 32 of key, so it is inlined and can be
  // recovered from the ID.
  if (proto.size() <= kMaxInlineKeyLength) return PeerId(MultihashIdentity(proto));
  return PeerId(MultihashSha256(proto));
}

PeerId PeerId::FromEd25519(ByteView pub32) {
  return FromPublicKeyProto(MarshalEd25519PublicKey(pub32));
}

util::Result<PeerId> PeerId::FromBytes(ByteView bin) {
  auto mh = DecodeMultihash(bin);
  if (!mh) return Invalid("{}", mh.error());
  switch (mh->code) {
    case kMultihashSha256:
      if (mh->digest.size() != 32) {
        return Invalid("sha2-256 digest of {} bytes", mh->digest.size());
      }
      break;
    case kMultihashIdentity: {
      // The same bound as in FromPublicKeyProto; without it a long key could have two different
      // IDs, one inlined and one hashed.
      if (mh->digest.size() > kMaxInlineKeyLength) {
        return Invalid("inlined key of {} bytes", mh->digest.size());
      }
      auto key = UnmarshalPublicKey(mh->digest);
      if (!key) return Invalid("{}", key.error());
      break;
    }
    default:
      return Invalid("multihash code {:#x}", mh->code);
  }
  return PeerId(Bytes(bin.begin(), bin.end()));
}

util::Result<PeerId> PeerId::Parse(std::string_view text) {
  if (text.empty()) return Invalid("empty");
  // In base58 the leading zero byte of an identity multihash becomes '1', and a 32-byte sha2-256
  // multihash starts with "Qm". Other text is tried as a CID.
  if (text[0] == '1' || text.starts_with("Qm")) {
    auto bin = Base58Decode(text);
    if (!bin) return Invalid("{}", bin.error());
    return FromBytes(*bin);
  }
  auto cid = Cid::Parse(text);
  if (!cid) return Invalid("{}", cid.error());
  if (cid->Version() != 1 || cid->Codec() != kCodecLibp2pKey) {
    return Invalid("cid codec {:#x} is not libp2p-key", cid->Codec());
  }
  return FromBytes(cid->Multihash());
}

std::string PeerId::ToString() const { return Base58Encode(bytes_); }

std::string PeerId::ToCidString() const { return Cid(kCodecLibp2pKey, bytes_).ToString(); }

std::optional<PublicKey> PeerId::ExtractPublicKey() const {
  auto mh = DecodeMultihash(bytes_);
  if (!mh || mh->code != kMultihashIdentity) return std::nullopt;
  auto key = UnmarshalPublicKey(mh->digest);
  if (!key) return std::nullopt;
  return *key;
}

bool PeerId::MatchesPublicKey(const PublicKey& key) const {
  // Derives the ID again instead of extracting a key, so it also works for hashed IDs. An empty ID
  // matches no key.
  return Valid() && FromPublicKey(key) == *this;
}

}  // namespace lodestash::p2p
