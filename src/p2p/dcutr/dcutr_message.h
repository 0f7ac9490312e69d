// The hole-punching message (/libp2p/dcutr): CONNECT carries the sender's
// addresses for the punch, SYNC starts it. Length-prefixed, at most
// kMaxHolePunchMessage bytes; at most kMaxHolePunchAddrs addresses are kept
// (and sent), and addresses that do not parse are dropped.
#pragma once

#include <vector>

#include "p2p/core/byte_stream.h"
#include "p2p/core/multiaddr.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p::dcutr {

inline constexpr const char* kProtocol = "/libp2p/dcutr";
inline constexpr size_t kMaxHolePunchMessage = 4096;
inline constexpr size_t kMaxHolePunchAddrs = 16;

inline const util::Error ErrMalformedHolePunch = util::Error::New("malformed hole punch message");

struct HolePunch {
  enum class Type { Connect = 100, Sync = 300 };
  Type type = Type::Connect;
  std::vector<Multiaddr> addrs;
};

Bytes EncodeHolePunch(const HolePunch& m);
// Fails with ErrMalformedHolePunch for bytes that do not parse or lack a
// known type.
util::Result<HolePunch> DecodeHolePunch(ByteView data);

util::Status WriteHolePunch(const util::Context& ctx, ByteStream& s, const HolePunch& m);
// An end of stream before a message is ErrUnexpectedEof.
util::Result<HolePunch> ReadHolePunch(const util::Context& ctx, ByteStream& s);

}  // namespace lodestash::p2p::dcutr
