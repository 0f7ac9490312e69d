// CIDv1: uvarint(1) || uvarint(content codec) || multihash. Text is multibase
// base32 lower case ('b'); base58btc ('z') and upper base32 ('B') are also
// read. CIDv0 ("Qm...", a bare sha2-256 multihash) is read as dag-pb.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p {

inline constexpr uint64_t kCodecRaw = 0x55;
inline constexpr uint64_t kCodecDagPb = 0x70;

class Cid {
 public:
  Cid() = default;
  Cid(uint64_t codec, Bytes multihash) : codec_(codec), multihash_(std::move(multihash)) {}

  // The CIDv1 of raw bytes hashed with SHA-256 ("bafkrei...").
  static Cid RawSha256(ByteView data);
  // Parses the binary form; the multihash must fill the rest of the buffer.
  static util::Result<Cid> FromBytes(ByteView bin);
  // Parses text: "b..." / "B..." / "z..." multibase, or a 46-character "Qm..." CIDv0.
  static util::Result<Cid> Parse(std::string_view text);

  int Version() const { return version_; }
  uint64_t Codec() const { return codec_; }
  const Bytes& Multihash() const { return multihash_; }
  // Binary form (a CIDv0 is its bare multihash).
  Bytes ToBytes() const;
  // Text: base32 "b..." for v1, base58btc "Qm..." for v0.
  std::string ToString() const;

  bool operator==(const Cid&) const = default;

 private:
  int version_ = 1;
  uint64_t codec_ = kCodecRaw;
  Bytes multihash_;
};

}  // namespace lodestash::p2p
