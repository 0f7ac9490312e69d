// SHA-256 and the HMAC/HKDF/PBKDF2/scrypt constructions built on OpenSSL 3.
// Every other module hashes through here so there is one place that knows
// how OpenSSL is driven.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::crypto {

inline constexpr size_t kSha256Size = 32;

// SHA-256 digest of data (32 bytes).
Bytes Sha256(ByteView data);

// Incremental SHA-256 for data that arrives in pieces. Movable, not
// copyable; Finish ends the computation and resets the hasher for a new one.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(ByteView data);
  Bytes Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC with SHA-256 (32 bytes) and SHA-512 (64 bytes).
Bytes HmacSha256(ByteView key, ByteView data);
Bytes HmacSha512(ByteView key, ByteView data);

// HKDF with SHA-256 (RFC 5869). An empty salt means "no salt", which the RFC
// defines as a string of zeros of the hash length. Fails when more than
// 255 * 32 bytes are asked for.
util::Result<Bytes> HkdfSha256(ByteView inputKey, ByteView salt, ByteView info, size_t length);

// PBKDF2 with HMAC-SHA-512.
util::Result<Bytes> Pbkdf2HmacSha512(ByteView password, ByteView salt, int iterations,
                                     size_t length);

// scrypt (RFC 7914) with a ceiling on working memory of maxMemBytes.
util::Result<Bytes> Scrypt(ByteView password, ByteView salt, uint64_t n, uint64_t r, uint64_t p,
                           size_t length, uint64_t maxMemBytes);

// The error of the last failed OpenSSL call, with its queue cleared.
util::Error OpenSslError(std::string_view what);

}  // namespace lodestash::crypto
