/*
 * Converts the AutoNAT structs to protobuf bytes and back. The encoders fill a generated Message
 * and serialize it. The decoder parses into the same type, then checks presence, values and limits
 * itself before it fills an AutoNATMessage, so callers never touch the protobuf classes.
 */
#include "p2p/autonat/autonat_message.h"

#include "p2p/autonat/proto/autonat.pb.h"

namespace lodestash::p2p {
namespace {

namespace apb = lodestash::p2p::pb::autonat;

std::string Str(ByteView b) { return std::string(AsString(b)); }

Bytes Serialize(const apb::Message& m) {
  std::string out = m.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

// The enum's underlying type is int, so the cast is defined for any number received. A status
// added to AutoNATStatus must be listed here too, or the decoder refuses it.
bool KnownStatus(int s) {
  switch (static_cast<AutoNATStatus>(s)) {
    case AutoNATStatus::Ok:
    case AutoNATStatus::DialError:
    case AutoNATStatus::DialRefused:
    case AutoNATStatus::BadRequest:
    case AutoNATStatus::InternalError:
      return true;
  }
  return false;
}

}  // namespace

Bytes EncodeAutoNATDial(const PeerId& self, const std::vector<Multiaddr>& addrs) {
  apb::Message m;
  m.set_type(apb::Message::DIAL);
  auto* peer = m.mutable_dial()->mutable_peer();
  peer->set_id(Str(self.ToBytes()));
  for (const auto& a : addrs) {
    if (static_cast<size_t>(peer->addrs_size()) >= kAutoNATMaxAddrs) break;
    peer->add_addrs(Str(a.ToBytes()));
  }
  // Stay within the receiver's limit.
  while (m.ByteSizeLong() + 10 > kAutoNATMaxMessage && peer->addrs_size() > 0) {
    // Drops from the end, so the addresses listed first survive. The size is measured again on
    // each pass with 10 bytes to spare: a message of 4090 bytes counts as 4100 and loses its last
    // address.
    peer->mutable_addrs()->RemoveLast();
  }
  return Serialize(m);
}

Bytes EncodeAutoNATResponse(const AutoNATResponse& r) {
  apb::Message m;
  m.set_type(apb::Message::DIAL_RESPONSE);
  auto* resp = m.mutable_dialresponse();
  // A plain cast, so the values of AutoNATStatus must stay equal to those of the protobuf enum.
  resp->set_status(static_cast<apb::Message::ResponseStatus>(r.status));
  if (!r.statusText.empty()) resp->set_statustext(r.statusText.substr(0, kAutoNATMaxStatusText));
  if (r.addr) resp->set_addr(Str(r.addr->ToBytes()));
  return Serialize(m);
}

util::Result<AutoNATMessage> DecodeAutoNATMessage(ByteView msg) {
  // This bound also makes the cast of the size to int below lossless.
  if (msg.size() > kAutoNATMaxMessage) return util::Error::New("autonat: message too large");
  apb::Message m;
  // Partial: a message missing fields is judged below, not by the library
  // (which would write to stderr for each).
  if (!m.ParsePartialFromArray(msg.data(), static_cast<int>(msg.size()))) {
    return util::Error::New("autonat: malformed message");
  }
  if (!m.has_type()) return util::Error::New("autonat: message without a type");
  AutoNATMessage out;
  if (m.type() == apb::Message::DIAL) {
    if (!m.has_dial() || !m.dial().has_peer()) {
      return util::Error::New("autonat: dial without peer info");
    }
    const auto& peer = m.dial().peer();
    AutoNATDial d;
    // Without an ID the dial is still accepted and `peer` stays empty; an invalid ID fails the
    // whole message.
    if (peer.has_id()) {
      auto id = PeerId::FromBytes(AsBytes(peer.id()));
      if (!id) return util::Wrapf(id.error(), "autonat: dial");
      d.peer = std::move(*id);
    }
    for (const auto& a : peer.addrs()) {
      // Counts the addresses kept, not those seen: ten unreadable ones followed by 64 good ones
      // still yield all 64.
      if (d.addrs.size() >= kAutoNATMaxAddrs) break;
      if (auto ma = Multiaddr::FromBytes(AsBytes(a))) d.addrs.push_back(std::move(*ma));
    }
    out.dial = std::move(d);
    return out;
  }
  if (m.type() == apb::Message::DIAL_RESPONSE) {
    // Presence is tested first, so that a missing status is not taken for the field's default
    // value.
    if (!m.has_dialresponse() || !m.dialresponse().has_status() ||
        !KnownStatus(m.dialresponse().status())) {
      return util::Error::New("autonat: response without a known status");
    }
    const auto& r = m.dialresponse();
    AutoNATResponse resp;
    resp.status = static_cast<AutoNATStatus>(r.status());
    resp.statusText = r.statustext().substr(0, kAutoNATMaxStatusText);
    if (r.has_addr()) {
      // An unreadable address leaves `addr` empty, and the status still counts.
      if (auto ma = Multiaddr::FromBytes(AsBytes(r.addr()))) resp.addr = std::move(*ma);
    }
    out.response = std::move(resp);
    return out;
  }
  return util::Error::New("autonat: unknown message type");
}

}  // namespace lodestash::p2p
