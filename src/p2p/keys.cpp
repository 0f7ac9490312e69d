/*
 * Makes, checks and serialises Ed25519 keys and signatures on top of OpenSSL. A private key is 64
 * bytes, the 32-byte seed followed by the public key, and Ed25519PrivateFromSeed is the one place
 * that builds this form; the other functions cut the seed out of it or compare against it. The
 * crypto helpers report failure as an empty result or false, while the unmarshal functions return
 * an error with a reason.
 */
#include "p2p/keys.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "p2p/proto/keys.pb.h"

namespace lodestash::p2p {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Emits field 1 as a varint and field 2 as length-prefixed bytes. The type is written as a single
// byte, so its value must stay below 0x80. A 32-byte key gives 08, the type, 12, 20 and then the
// key, 36 bytes in all.
Bytes MarshalKey(KeyType type, ByteView data) {
  // Written by hand rather than through the generated serialiser so the bytes
  // are canonical by construction.
  Bytes out{0x08, static_cast<uint8_t>(type), 0x12};
  size_t n = data.size();
  // Seven bits per byte, lowest first, with the top bit set while more follow: a length of 300
  // becomes AC 02.
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

// The public half is derived from the seed again; whatever follows the first 32 bytes of the input
// is ignored.
Bytes Ed25519PublicFromPrivate(ByteView priv64) {
  if (priv64.size() < 32) return {};
  Bytes full = Ed25519PrivateFromSeed(priv64.first(32));
  if (full.size() != 64) return {};
  return Bytes(full.begin() + 32, full.end());
}

Bytes Ed25519PrivateFromSeed(ByteView seed32) {
  if (seed32.size() != 32) return {};
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), seed32.size()));
  if (!key) return {};
  Bytes out(seed32.begin(), seed32.end());
  out.resize(64);
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data() + 32, &len) != 1) return {};
  return out;
}

Bytes Ed25519Sign(ByteView priv64, ByteView msg) {
  if (priv64.size() < 32) return {};
  // Only the seed is read, so a bare 32-byte seed signs just as well as the full key.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv64.data(), 32));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t len = sig.size();
  // No digest is named because Ed25519 hashes the message itself and OpenSSL accepts it only in
  // one-shot calls.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
    return {};
  }
  return sig;
}

bool Ed25519Verify(ByteView pub32, ByteView msg, ByteView sig) {
  if (pub32.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub32.data(), pub32.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Compared with 1 because OpenSSL may return a negative value on error, which would otherwise
  // count as true.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

Bytes PublicKey::Marshal() const { return MarshalKey(type, data); }

bool PublicKey::Verify(ByteView msg, ByteView sig) const {
  if (type != KeyType::Ed25519) return false;
  return Ed25519Verify(data, msg, sig);
}

util::Result<PublicKey> UnmarshalPublicKey(ByteView proto) {
  pb::PublicKey m;
  if (!m.ParseFromArray(proto.data(), static_cast<int>(proto.size()))) {
    return util::Error::New("invalid public key protobuf");
  }
  PublicKey k{static_cast<KeyType>(m.type()), Bytes(m.data().begin(), m.data().end())};
  // Other key types pass with data of any length; PublicKey::Verify then returns false for them.
  if (k.type == KeyType::Ed25519 && k.data.size() != 32) {
    return util::Errorf("invalid Ed25519 public key length {}", k.data.size());
  }
  return k;
}

Bytes MarshalEd25519PublicKey(ByteView pub32) { return MarshalKey(KeyType::Ed25519, pub32); }

Bytes MarshalEd25519PrivateKey(ByteView priv64) { return MarshalKey(KeyType::Ed25519, priv64); }

util::Result<Bytes> UnmarshalEd25519PrivateKey(ByteView proto) {
  pb::PrivateKey m;
  if (!m.ParseFromArray(proto.data(), static_cast<int>(proto.size()))) {
    return util::Error::New("invalid private key protobuf");
  }
  if (m.type() != pb::Ed25519) return ErrUnsupportedKeyType;
  ByteView d = AsBytes(m.data());
  // The 96-byte form is seed, public key, public key again. Once both copies agree, the first 64
  // bytes are the usual form.
  if (d.size() == 96) {
    if (!std::equal(d.begin() + 32, d.begin() + 64, d.begin() + 64)) {
      return util::Error::New("invalid Ed25519 private key: public key copies differ");
    }
    d = d.first(64);
  } else if (d.size() != 64) {
    return util::Errorf("invalid Ed25519 private key length {}", d.size());
  }
  // Deriving the key again catches a stored public half that does not belong to the seed.
  Bytes derived = Ed25519PrivateFromSeed(d.first(32));
  if (derived.size() != 64 || !std::equal(d.begin(), d.end(), derived.begin())) {
    return util::Error::New("invalid Ed25519 private key: public key does not match seed");
  }
  return derived;
}

}  // namespace lodestash::p2p
