// libp2p key encoding: PublicKey / PrivateKey protobufs ({Type = 1, Data = 2}).
// Peer IDs are derived from the public key bytes, so marshalling is canonical
// (field 1 then field 2, both present, nothing else). This host signs with
// Ed25519 only; other remote key types are parsed but cannot be verified.
#pragma once

#include <cstdint>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p {

enum class KeyType : int { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

inline const util::Error ErrUnsupportedKeyType = util::Error::New("unsupported key type");

struct PublicKey {
  KeyType type = KeyType::Ed25519;
  Bytes data;  // Ed25519: the 32-byte public key

  // The canonical PublicKey protobuf.
  Bytes Marshal() const;
  // True when `sig` is a valid signature of `msg`; false for a bad signature
  // or a key type this host cannot verify.
  bool Verify(ByteView msg, ByteView sig) const;
  bool operator==(const PublicKey&) const = default;
};

// Parses a PublicKey protobuf. An Ed25519 key must hold exactly 32 bytes.
util::Result<PublicKey> UnmarshalPublicKey(ByteView proto);

// The PublicKey protobuf of a 32-byte Ed25519 public key ("08 01 12 20" + key).
Bytes MarshalEd25519PublicKey(ByteView pub32);

// The PrivateKey protobuf of a 64-byte Ed25519 key (seed || public key).
Bytes MarshalEd25519PrivateKey(ByteView priv64);
// Parses an Ed25519 PrivateKey protobuf into the 64-byte seed || public key.
// The older 96-byte form (seed || pub || pub) is accepted when both public
// copies agree; the public key must match the seed.
util::Result<Bytes> UnmarshalEd25519PrivateKey(ByteView proto);

// Ed25519 operations on the 64-byte private key form.
Bytes Ed25519PublicFromPrivate(ByteView priv64);
Bytes Ed25519PrivateFromSeed(ByteView seed32);
Bytes Ed25519Sign(ByteView priv64, ByteView msg);
bool Ed25519Verify(ByteView pub32, ByteView msg, ByteView sig);

}  // namespace lodestash::p2p
