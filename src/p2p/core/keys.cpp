#include "p2p/core/keys.h"

#include <algorithm>
#include <memory>

#include "crypto/ed25519.h"
#include "p2p/core/proto/keys.pb.h"

namespace lodestash::p2p {
namespace {

Bytes MarshalKey(KeyType type, ByteView data) {
  // Written by hand rather than through the generated serialiser so the bytes
  // are canonical by construction.
  Bytes out{0x08, static_cast<uint8_t>(type), 0x12};
  size_t n = data.size();
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Parses a key message whose fields are required. ParseFromArray would write
// a line to stderr for every message missing one, and these messages come
// from peers (identify, Noise handshakes): check the fields ourselves.
template <class M>
bool parseQuietly(M& m, ByteView proto) {
  return m.ParsePartialFromArray(proto.data(), static_cast<int>(proto.size())) && m.IsInitialized();
}

}  // namespace

Bytes Ed25519PublicFromPrivate(ByteView priv64) {
  // Derived from the seed, so a key whose stored public half is damaged still
  // yields the identity that its signatures prove.
  if (priv64.size() < 32) return {};
  return crypto::PublicKeyOf(crypto::SigningKeyFromSeed(priv64.first(32)));
}

Bytes Ed25519PrivateFromSeed(ByteView seed32) { return crypto::SigningKeyFromSeed(seed32); }

Bytes Ed25519Sign(ByteView priv64, ByteView msg) { return crypto::Sign(priv64, msg); }

bool Ed25519Verify(ByteView pub32, ByteView msg, ByteView sig) {
  return crypto::Verify(pub32, msg, sig);
}

Bytes PublicKey::Marshal() const { return MarshalKey(type, data); }

bool PublicKey::Verify(ByteView msg, ByteView sig) const {
  if (type != KeyType::Ed25519) return false;
  return Ed25519Verify(data, msg, sig);
}

util::Result<PublicKey> UnmarshalPublicKey(ByteView proto) {
  pb::PublicKey m;
  if (!parseQuietly(m, proto)) return util::Error::New("invalid public key protobuf");
  PublicKey k{static_cast<KeyType>(m.type()), Bytes(m.data().begin(), m.data().end())};
  if (k.type == KeyType::Ed25519 && k.data.size() != 32) {
    return util::Errorf("invalid Ed25519 public key length {}", k.data.size());
  }
  return k;
}

Bytes MarshalEd25519PublicKey(ByteView pub32) { return MarshalKey(KeyType::Ed25519, pub32); }

Bytes MarshalEd25519PrivateKey(ByteView priv64) { return MarshalKey(KeyType::Ed25519, priv64); }

util::Result<Bytes> UnmarshalEd25519PrivateKey(ByteView proto) {
  pb::PrivateKey m;
  if (!parseQuietly(m, proto)) return util::Error::New("invalid private key protobuf");
  if (m.type() != pb::Ed25519) return ErrUnsupportedKeyType;
  ByteView d = AsBytes(m.data());
  if (d.size() == 96) {
    if (!std::equal(d.begin() + 32, d.begin() + 64, d.begin() + 64)) {
      return util::Error::New("invalid Ed25519 private key: public key copies differ");
    }
    d = d.first(64);
  } else if (d.size() != 64) {
    return util::Errorf("invalid Ed25519 private key length {}", d.size());
  }
  Bytes derived = Ed25519PrivateFromSeed(d.first(32));
  if (derived.size() != 64 || !std::equal(d.begin(), d.end(), derived.begin())) {
    return util::Error::New("invalid Ed25519 private key: public key does not match seed");
  }
  return derived;
}

}  // namespace lodestash::p2p
