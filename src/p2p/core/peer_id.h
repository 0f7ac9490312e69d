// PeerId: a libp2p peer identity, the multihash of the peer's PublicKey
// protobuf (identity multihash when that is at most 42 bytes, as for every
// Ed25519 key; sha2-256 otherwise).
#pragma once

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/core/keys.h"
#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p {

// Multicodec of peer IDs written as CIDs.
inline constexpr uint64_t kCodecLibp2pKey = 0x72;

class PeerId {
 public:
  // An empty, invalid ID (Valid() is false); the value of unset fields.
  PeerId() = default;

  // From a PublicKey protobuf's bytes.
  static PeerId FromPublicKeyProto(ByteView publicKeyProto);
  static PeerId FromPublicKey(const PublicKey& key) { return FromPublicKeyProto(key.Marshal()); }
  // From a 32-byte Ed25519 public key.
  static PeerId FromEd25519(ByteView pub32);
  // From the binary form (the multihash), validated.
  static util::Result<PeerId> FromBytes(ByteView multihash);
  // From text: base58btc ("12D3KooW...", "Qm...", "16Uiu2...") or a CIDv1
  // with codec libp2p-key in any supported multibase ("bafz...").
  static util::Result<PeerId> Parse(std::string_view text);

  bool Valid() const { return !bytes_.empty(); }
  // The binary form (multihash bytes) carried on the wire.
  const Bytes& ToBytes() const { return bytes_; }
  // The base58btc text form.
  std::string ToString() const;
  // The CIDv1 (libp2p-key, base32) text form.
  std::string ToCidString() const;
  // The public key when it is inlined (identity multihash), else nullopt.
  std::optional<PublicKey> ExtractPublicKey() const;
  // True when `key` is this peer's key.
  bool MatchesPublicKey(const PublicKey& key) const;

  bool operator==(const PeerId& o) const { return bytes_ == o.bytes_; }
  bool operator<(const PeerId& o) const { return bytes_ < o.bytes_; }

 private:
  explicit PeerId(Bytes b) : bytes_(std::move(b)) {}
  Bytes bytes_;
};

inline const util::Error ErrInvalidPeerId = util::Error::New("invalid peer id");
// A secured handshake proved another identity than the peer that was dialled.
inline const util::Error ErrPeerIdMismatch = util::Error::New("peer id mismatch");

}  // namespace lodestash::p2p

template <>
struct std::hash<lodestash::p2p::PeerId> {
  size_t operator()(const lodestash::p2p::PeerId& id) const noexcept {
    const auto& b = id.ToBytes();
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

template <>
struct fmt::formatter<lodestash::p2p::PeerId> : fmt::formatter<std::string_view> {
  auto format(const lodestash::p2p::PeerId& id, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.ToString(), ctx);
  }
};
