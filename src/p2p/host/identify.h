// identify (/ipfs/id/1.0.0): each side of a new connection asks the other
// who it is. The answering side writes length-prefixed Identify messages and
// closes its write side; the asking side reads (at most ten, 8 KiB each) until
// the end and merges them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "p2p/core/byte_stream.h"
#include "p2p/core/multiaddr.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p {

inline constexpr size_t kIdentifyMaxMessageSize = 8 * 1024;
inline constexpr size_t kIdentifyMaxMessages = 10;
inline constexpr size_t kIdentifyMaxListenAddrs = 100;
inline constexpr size_t kIdentifyMaxProtocols = 256;

struct IdentifyInfo {
  std::string protocolVersion;
  std::string agentVersion;
  Bytes publicKey;  // the PublicKey protobuf
  std::vector<Multiaddr> listenAddrs;
  std::optional<Multiaddr> observedAddr;
  std::vector<std::string> protocols;
};

// The Identify protobuf (without length prefix). Addresses and protocols are
// dropped from the end if the message would pass kIdentifyMaxMessageSize.
Bytes EncodeIdentify(const IdentifyInfo& info);
// Merges one Identify protobuf into `into` (repeated fields appended, the
// others replaced). Addresses that do not parse are skipped.
util::Status MergeIdentify(ByteView msg, IdentifyInfo& into);

util::Status WriteIdentify(const util::Context& ctx, ByteStream& s, const IdentifyInfo& info);
// Reads messages until the stream ends.
util::Result<IdentifyInfo> ReadIdentify(const util::Context& ctx, ByteStream& s);

}  // namespace lodestash::p2p
