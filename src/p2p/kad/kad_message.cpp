#include "p2p/kad/kad_message.h"

#include <fmt/format.h>

#include "p2p/multiformats/varint.h"

namespace lodestash::p2p::kad {

// Each peer entry in a message is kept under this size by dropping trailing
// addresses, so a peer with many addresses cannot bloat replies.
constexpr size_t kMaxPeerEntrySize = 8 * 1024;

void SetPeer(Message::Peer* out, const KadPeer& p, bool connected) {
  out->set_id(p.id);
  size_t size = p.id.size() + 4;
  for (const auto& a : p.addrs) {
    size += a.size() + 4;
    if (size > kMaxPeerEntrySize) break;
    out->add_addrs(a);
  }
  if (connected) out->set_connection(Message::CONNECTED);
}

KadPeer GetPeer(const Message::Peer& p) {
  KadPeer out{p.id(), {}};
  out.addrs.assign(p.addrs().begin(), p.addrs().end());
  return out;
}

std::vector<KadPeer> GetPeers(const google::protobuf::RepeatedPtrField<Message::Peer>& peers) {
  std::vector<KadPeer> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(GetPeer(p));
  return out;
}

Bytes EncodeFrame(const Message& m) {
  std::string body = m.SerializeAsString();
  Bytes out;
  out.reserve(body.size() + kMaxVarintLen);
  AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

util::Result<Message> DecodeMessage(ByteView body) {
  if (body.size() > kMaxMessageSize) {
    return util::Errorf("message too large ({} bytes)", body.size());
  }
  Message m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return util::Error::New("undecodable message");
  }
  return m;
}

std::string TypeName(int type) {
  switch (type) {
    case Message::PUT_VALUE: return "PUT_VALUE";
    case Message::GET_VALUE: return "GET_VALUE";
    case Message::ADD_PROVIDER: return "ADD_PROVIDER";
    case Message::GET_PROVIDERS: return "GET_PROVIDERS";
    case Message::FIND_NODE: return "FIND_NODE";
    case Message::PING: return "PING";
    default: return fmt::format("type {}", type);
  }
}

}  // namespace lodestash::p2p::kad
