// Circuit relay v2 messages: the hop protocol (client <-> relay) and the stop
// protocol (relay -> the peer being reached), each message uvarint-length
// prefixed, at most kMaxRelayMessage bytes. Decoding checks what the
// protocol needs and bounds what it keeps: a message a peer sends can never
// make us hold more than a few KiB.
//
// Reservation vouchers: the relay signs (relay, peer, expiration) in an
// envelope of domain "libp2p-relay-rsvp", payload type 0x0302.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "p2p/core/byte_stream.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "p2p/transport/transport.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p::relay {

inline constexpr const char* kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr const char* kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr size_t kMaxRelayMessage = 4096;
// Addresses kept from one message; the rest are dropped.
inline constexpr size_t kMaxRelayAddrs = 16;

inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
inline const Bytes kVoucherPayloadType = {0x03, 0x02};

enum class Status : uint32_t {
  Unused = 0,
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};
// "OK", "RESERVATION_REFUSED", ...
const char* StatusName(Status s);

struct RelayPeer {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct Reservation {
  uint64_t expire = 0;  // Unix seconds
  std::vector<Multiaddr> addrs;
  std::optional<Bytes> voucher;
};

struct HopMessage {
  enum class Type { Reserve = 0, Connect = 1, Status = 2 };
  Type type = Type::Status;
  std::optional<RelayPeer> peer;
  std::optional<Reservation> reservation;
  std::optional<ConnLimit> limit;
  std::optional<Status> status;
};

struct StopMessage {
  enum class Type { Connect = 0, Status = 1 };
  Type type = Type::Status;
  std::optional<RelayPeer> peer;
  std::optional<ConnLimit> limit;
  std::optional<Status> status;
};

// Encoding never fails; addresses beyond kMaxRelayAddrs are left out.
Bytes EncodeHop(const HopMessage& m);
Bytes EncodeStop(const StopMessage& m);
// Decoding fails with ErrMalformedRelayMessage for bytes that do not parse,
// a missing or unknown type, a peer without a valid id, or a STATUS without
// a known status. Addresses that do not parse are dropped.
util::Result<HopMessage> DecodeHop(ByteView data);
util::Result<StopMessage> DecodeStop(ByteView data);

inline const util::Error ErrMalformedRelayMessage = util::Error::New("malformed relay message");

// Length-prefixed on a stream. Reading an end of stream before a message is
// ErrUnexpectedEof; a message over kMaxRelayMessage is ErrMessageTooLarge.
util::Status WriteHop(const util::Context& ctx, ByteStream& s, const HopMessage& m);
util::Result<HopMessage> ReadHop(const util::Context& ctx, ByteStream& s);
util::Status WriteStop(const util::Context& ctx, ByteStream& s, const StopMessage& m);
util::Result<StopMessage> ReadStop(const util::Context& ctx, ByteStream& s);

// The voucher a relay hands out with a reservation.
struct Voucher {
  PeerId relay;
  PeerId peer;
  uint64_t expiration = 0;  // Unix seconds
};
// The signed envelope of `v`, signed with the relay's 64-byte key.
Bytes SealVoucher(ByteView relayKey, const Voucher& v);
// Checks a voucher: envelope signature, signer == relay, relay == `relay`
// and peer == `self`. Errors name the fault ("voucher: ...").
util::Result<Voucher> OpenVoucher(ByteView envelope, const PeerId& relay, const PeerId& self);

}  // namespace lodestash::p2p::relay
