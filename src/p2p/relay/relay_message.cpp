/*
 * Converts hop and stop messages between structs and length-prefixed protobuf on a stream, and
 * seals and checks reservation vouchers. Writing encodes a struct and sends it; reading takes one
 * bounded message and decodes it, refusing input that lacks required parts. Address lists are
 * capped at kMaxRelayAddrs in both directions. A voucher passes through the hop codec as plain
 * bytes, and only OpenVoucher examines it.
 */
#include "p2p/relay/relay_message.h"

#include "p2p/core/envelope.h"
#include "p2p/core/length_prefixed.h"
#include "p2p/relay/proto/relay.pb.h"

namespace lodestash::p2p::relay {

namespace {

std::string Str(ByteView b) { return std::string(AsString(b)); }

// Addresses beyond kMaxRelayAddrs are dropped without an error, so put the most useful ones first.
void PutPeer(pb::RelayPeer* out, const RelayPeer& p) {
  out->set_id(Str(p.id.ToBytes()));
  for (size_t i = 0; i < p.addrs.size() && i < kMaxRelayAddrs; ++i) {
    out->add_addrs(Str(p.addrs[i].ToBytes()));
  }
}

void PutLimit(pb::RelayLimit* out, const ConnLimit& l) {
  out->set_duration(l.durationSeconds);
  out->set_data(l.dataBytes);
}

// Addresses that do not parse are skipped, so one of an unknown kind does not spoil the message.
// The cap counts only those kept: a bad entry takes no slot.
std::vector<Multiaddr> Addrs(const google::protobuf::RepeatedPtrField<std::string>& in) {
  std::vector<Multiaddr> out;
  for (const auto& b : in) {
    if (out.size() >= kMaxRelayAddrs) break;
    auto a = Multiaddr::FromBytes(AsBytes(b));
    if (a.ok()) out.push_back(std::move(*a));
  }
  return out;
}

util::Result<RelayPeer> GetPeer(const pb::RelayPeer& in) {
  // The id is mandatory, while the address list may be empty.
  if (!in.has_id()) return util::Error::Wrap(ErrMalformedRelayMessage, "peer without id");
  auto id = PeerId::FromBytes(AsBytes(in.id()));
  if (!id) return util::Error::Wrap(ErrMalformedRelayMessage, "peer id");
  return RelayPeer{std::move(*id), Addrs(in.addrs())};
}

ConnLimit GetLimit(const pb::RelayLimit& in) { return ConnLimit{in.duration(), in.data()}; }

// Known by the enum's closed set: an unknown value is never set.
std::optional<Status> GetStatus(bool has, pb::RelayStatus s) {
  if (!has) return std::nullopt;
  // The cast relies on Status and pb::RelayStatus sharing their numeric values; the encoders cast
  // the other way, so change both enums together.
  return static_cast<Status>(s);
}

}  // namespace

const char* StatusName(Status s) {
  // Without a default label the compiler can warn about an enumerator missing here; the return
  // after the switch covers values outside the enum.
  switch (s) {
    case Status::Unused:
      return "UNUSED";
    case Status::Ok:
      return "OK";
    case Status::ReservationRefused:
      return "RESERVATION_REFUSED";
    case Status::ResourceLimitExceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case Status::PermissionDenied:
      return "PERMISSION_DENIED";
    case Status::ConnectionFailed:
      return "CONNECTION_FAILED";
    case Status::NoReservation:
      return "NO_RESERVATION";
    case Status::MalformedMessage:
      return "MALFORMED_MESSAGE";
    case Status::UnexpectedMessage:
      return "UNEXPECTED_MESSAGE";
  }
  return "UNKNOWN";
}

// Writes just the optional parts that are set and does not check that they suit the type; that is
// up to the caller.
Bytes EncodeHop(const HopMessage& m) {
  pb::HopMessage out;
  out.set_type(static_cast<pb::HopMessage::Type>(m.type));
  if (m.peer) PutPeer(out.mutable_peer(), *m.peer);
  if (m.reservation) {
    auto* r = out.mutable_reservation();
    r->set_expire(m.reservation->expire);
    for (size_t i = 0; i < m.reservation->addrs.size() && i < kMaxRelayAddrs; ++i) {
      r->add_addrs(Str(m.reservation->addrs[i].ToBytes()));
    }
    if (m.reservation->voucher) r->set_voucher(Str(*m.reservation->voucher));
  }
  if (m.limit) PutLimit(out.mutable_limit(), *m.limit);
  if (m.status) out.set_status(static_cast<pb::RelayStatus>(*m.status));
  return ToBytes(out.SerializeAsString());
}

Bytes EncodeStop(const StopMessage& m) {
  pb::StopMessage out;
  out.set_type(static_cast<pb::StopMessage::Type>(m.type));
  if (m.peer) PutPeer(out.mutable_peer(), *m.peer);
  if (m.limit) PutLimit(out.mutable_limit(), *m.limit);
  if (m.status) out.set_status(static_cast<pb::RelayStatus>(*m.status));
  return ToBytes(out.SerializeAsString());
}

util::Result<HopMessage> DecodeHop(ByteView data) {
  pb::HopMessage in;
  // The size is tested first, so an oversized buffer never reaches the parser.
  if (data.size() > kMaxRelayMessage ||
      !in.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return ErrMalformedRelayMessage;
  }
  if (!in.has_type()) return util::Error::Wrap(ErrMalformedRelayMessage, "no type");
  HopMessage m;
  m.type = static_cast<HopMessage::Type>(in.type());
  if (in.has_peer()) {
    // A peer that is present but has no valid id fails the whole message, unlike a bad address
    // inside it.
    LS_TRY(auto p, GetPeer(in.peer()));
    m.peer = std::move(p);
  }
  if (in.has_reservation()) {
    Reservation r;
    r.expire = in.reservation().expire();
    r.addrs = Addrs(in.reservation().addrs());
    // Copied without any check; the receiver has to pass it to OpenVoucher before relying on it.
    if (in.reservation().has_voucher()) r.voucher = ToBytes(in.reservation().voucher());
    m.reservation = std::move(r);
  }
  if (in.has_limit()) m.limit = GetLimit(in.limit());
  m.status = GetStatus(in.has_status(), in.status());
  // An unknown code counts as not set, so a status message carrying one ends here. Callers may
  // thus read the status of a decoded Status message without testing it; for other types it can be
  // empty.
  if (m.type == HopMessage::Type::Status && !m.status) {
    return util::Error::Wrap(ErrMalformedRelayMessage, "status without a known code");
  }
  return m;
}

// Follows the same rules as DecodeHop, but stop messages have no reservation.
util::Result<StopMessage> DecodeStop(ByteView data) {
  pb::StopMessage in;
  if (data.size() > kMaxRelayMessage ||
      !in.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return ErrMalformedRelayMessage;
  }
  if (!in.has_type()) return util::Error::Wrap(ErrMalformedRelayMessage, "no type");
  StopMessage m;
  m.type = static_cast<StopMessage::Type>(in.type());
  if (in.has_peer()) {
    LS_TRY(auto p, GetPeer(in.peer()));
    m.peer = std::move(p);
  }
  if (in.has_limit()) m.limit = GetLimit(in.limit());
  m.status = GetStatus(in.has_status(), in.status());
  if (m.type == StopMessage::Type::Status && !m.status) {
    return util::Error::Wrap(ErrMalformedRelayMessage, "status without a known code");
  }
  return m;
}

util::Status WriteHop(const util::Context& ctx, ByteStream& s, const HopMessage& m) {
  return WriteLengthPrefixed(ctx, s, EncodeHop(m));
}

util::Status WriteStop(const util::Context& ctx, ByteStream& s, const StopMessage& m) {
  return WriteLengthPrefixed(ctx, s, EncodeStop(m));
}

util::Result<HopMessage> ReadHop(const util::Context& ctx, ByteStream& s) {
  LS_TRY(auto msg, ReadLengthPrefixed(ctx, s, kMaxRelayMessage));
  // A read that succeeds without yielding a message becomes an error, so callers get either a
  // decoded message or a failure.
  if (!msg) return ErrUnexpectedEof;
  return DecodeHop(*msg);
}

util::Result<StopMessage> ReadStop(const util::Context& ctx, ByteStream& s) {
  LS_TRY(auto msg, ReadLengthPrefixed(ctx, s, kMaxRelayMessage));
  if (!msg) return ErrUnexpectedEof;
  return DecodeStop(*msg);
}

// v.relay must be the peer id that belongs to relayKey, or OpenVoucher will refuse the result. The
// domain and payload type must also match those used there.
Bytes SealVoucher(ByteView relayKey, const Voucher& v) {
  pb::ReservationVoucher m;
  m.set_relay(Str(v.relay.ToBytes()));
  m.set_peer(Str(v.peer.ToBytes()));
  m.set_expiration(v.expiration);
  return SealEnvelope(relayKey, kVoucherDomain, kVoucherPayloadType,
                      AsBytes(m.SerializeAsString()));
}

util::Result<Voucher> OpenVoucher(ByteView envelope, const PeerId& relay, const PeerId& self) {
  // Uses the voucher's own domain and payload type, so an envelope sealed for another purpose is
  // not accepted as a voucher.
  auto env = OpenEnvelope(envelope, kVoucherDomain, kVoucherPayloadType);
  if (!env) return util::Error::Wrap(env.error(), "voucher");
  pb::ReservationVoucher m;
  if (!m.ParseFromArray(env->payload.data(), static_cast<int>(env->payload.size())) ||
      !m.has_relay() || !m.has_peer()) {
    return util::Error::New("voucher: malformed payload");
  }
  auto r = PeerId::FromBytes(AsBytes(m.relay()));
  auto p = PeerId::FromBytes(AsBytes(m.peer()));
  if (!r || !p) return util::Error::New("voucher: malformed peer id");
  // Anyone can seal an envelope with their own key, so a good signature alone proves little. The
  // signer must be the relay named inside, and that relay must be the one the caller expects.
  if (!(env->Signer() == *r)) return util::Error::New("voucher: not signed by the relay it names");
  if (!(*r == relay)) return util::Error::New("voucher: names another relay");
  // Stops a voucher that the right relay issued to some other peer from being taken as ours.
  if (!(*p == self)) return util::Error::New("voucher: issued to another peer");
  // The expiration is returned as received; comparing it with the clock is left to the caller.
  return Voucher{std::move(*r), std::move(*p), m.expiration()};
}

}  // namespace lodestash::p2p::relay
