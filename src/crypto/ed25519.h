// Ed25519 (RFC 8032) keys and signatures. A private key is 64 bytes: the
// 32-byte seed followed by the 32-byte public key, the form stored in wrapped
// signing keys and in the peer identity file.
#pragma once

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::crypto {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

// A fresh key pair from the system random source.
util::Result<Bytes> NewSigningKey();

// The private key whose seed is seed32. Empty when seed32 is not 32 bytes.
Bytes SigningKeyFromSeed(ByteView seed32);

// The public half of a 64-byte private key (its last 32 bytes). Empty when
// the key is not 64 bytes.
Bytes PublicKeyOf(ByteView privateKey64);

// True when privateKey64 is 64 bytes and its last 32 bytes are the public
// key of its first 32.
bool IsValidSigningKey(ByteView privateKey64);

// The signature of message. The key is taken from the seed; an input that
// is not a 64-byte private key gives an empty result, which no Verify accepts.
Bytes Sign(ByteView privateKey64, ByteView message);

// True when signature is a valid signature of message by publicKey32.
// Wrong lengths are simply invalid. Stricter than the bare RFC 8032 check:
// a public key or R that is a point of small order or not written
// canonically (y of p or more), and an S of L or more, are refused, so no
// key accepts a signature its holder did not make and no signature has a
// second valid form. Every Ed25519 check in the program goes through here.
bool Verify(ByteView publicKey32, ByteView message, ByteView signature);

}  // namespace lodestash::crypto
