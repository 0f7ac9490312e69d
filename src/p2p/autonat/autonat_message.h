// AutoNAT v1 messages (/libp2p/autonat/1.0.0), each length-prefixed on the
// stream, at most kAutoNATMaxMessage bytes:
//
//   client -> server  DIAL {peer {id, addrs}}      "dial me back at these"
//   server -> client  DIAL_RESPONSE {status, statusText, addr}
//
// Decoding is strict about what the exchange needs and bounded: the
// message size is checked before parsing, at most kAutoNATMaxAddrs
// addresses are kept (the rest ignored), and addresses that do not parse as
// multiaddrs are dropped, not fatal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p {

inline constexpr const char* kAutoNATProtocol = "/libp2p/autonat/1.0.0";
inline constexpr size_t kAutoNATMaxMessage = 4096;
// Addresses a DIAL may carry that are looked at; a server dials at most 16.
inline constexpr size_t kAutoNATMaxAddrs = 64;
// Longest status text kept from a response.
inline constexpr size_t kAutoNATMaxStatusText = 256;

enum class AutoNATStatus : int {
  Ok = 0,
  DialError = 100,
  DialRefused = 101,
  BadRequest = 200,
  InternalError = 300,
};

struct AutoNATDial {
  std::optional<PeerId> peer;  // absent: the requester did not name itself
  std::vector<Multiaddr> addrs;
};

struct AutoNATResponse {
  AutoNATStatus status = AutoNATStatus::InternalError;
  std::string statusText;
  std::optional<Multiaddr> addr;  // the address that was reached (Ok)
};

// One message: exactly one of `dial` and `response`, as its type says.
struct AutoNATMessage {
  std::optional<AutoNATDial> dial;
  std::optional<AutoNATResponse> response;
};

Bytes EncodeAutoNATDial(const PeerId& self, const std::vector<Multiaddr>& addrs);
Bytes EncodeAutoNATResponse(const AutoNATResponse& r);

// Fails on a message that is too large or not a protobuf, has no type or an
// unknown one, lacks the part its type needs (a DIAL without its peer info,
// a response without a known status), or names a peer ID that is invalid.
util::Result<AutoNATMessage> DecodeAutoNATMessage(ByteView msg);

}  // namespace lodestash::p2p
