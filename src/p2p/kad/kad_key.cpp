/*
 * Places peer IDs and content keys in one SHA-256 space to compare them by XOR distance, and
 * checks apart from that whether a content key has a well-formed shape.
 */
#include "p2p/kad/kad_key.h"

#include <openssl/sha.h>

#include "p2p/multiformats/varint.h"

namespace lodestash::p2p::kad {

KadId KadIdOf(std::string_view key) {
  KadId out;
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), out.data());
  return out;
}

KadId Distance(const KadId& a, const KadId& b) {
  KadId out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

int CommonPrefixLen(const KadId& a, const KadId& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    uint8_t x = a[i] ^ b[i];
    // x is widened to 32 bits, which puts 24 zeros in front: a first difference of 0x10 in byte 1
    // gives 8 + 27 - 24 = 11. Zero is ruled out first because __builtin_clz(0) is undefined.
    if (x) return static_cast<int>(i * 8) + __builtin_clz(x) - 24;
  }
  return 256;
}

bool Closer(const KadId& target, const KadId& a, const KadId& b) {
  for (size_t i = 0; i < target.size(); ++i) {
    uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  // Equal distances give false both ways round, as std::sort needs of its ordering.
  return false;
}

namespace {

// A multihash filling `in` exactly: code, digest length, digest.
bool IsMultihash(ByteView in) {
  ByteReader r(in);
  auto code = r.Uvarint();
  if (!code) return false;
  auto len = r.Uvarint();
  if (!len || *len == 0 || *len != r.Remaining()) return false;
  return true;
}

}  // namespace

bool IsValidContentKey(ByteView key) {
  if (key.empty() || key.size() > kMaxProviderKeySize) return false;
  // The bytes 01 55 12 20 plus a 32-byte digest fail here, since 0x55 is not the 34 bytes left,
  // and pass below as version 1, codec 0x55 and a multihash.
  if (IsMultihash(key)) return true;
  // A binary CIDv1: version 1, codec, multihash.
  ByteReader r(key);
  auto version = r.Uvarint();
  if (!version || *version != 1) return false;
  auto codec = r.Uvarint();
  if (!codec) return false;
  return IsMultihash(r.Rest());
}

}  // namespace lodestash::p2p::kad
