/*
 * Converts between plain Message values and the protobuf wire form, so that no protobuf type
 * leaves these functions. The two directions are not mirror images: EncodeFrame puts the length in
 * front, while DecodeMessage expects the caller to have read and removed it. Peer lists pass
 * through putPeers and getPeers, and only putPeers limits the size of an entry.
 */
#include "p2p/kad/kad_message.h"

#include <fmt/format.h>

#include "p2p/kad/proto/kad.pb.h"
#include "p2p/multiformats/varint.h"

namespace lodestash::p2p::kad {

namespace {

using Pb = kadpb::Message;
using PbPeers = google::protobuf::RepeatedPtrField<Pb::Peer>;

// Each peer entry in a message is kept under this size.
constexpr size_t kMaxPeerEntrySize = 8 * 1024;

void putPeers(PbPeers* out, const std::vector<KadPeer>& peers) {
  for (const auto& p : peers) {
    Pb::Peer* e = out->Add();
    e->set_id(p.id);
    // Four bytes are counted on top of each field for its tag and length. With a 2-byte ID and
    // 200-byte addresses, 40 fit (6 + 40 * 204 = 8166), and the 41st would make 8370, over 8192.
    size_t size = p.id.size() + 4;
    for (const auto& a : p.addrs) {
      size += a.size() + 4;
      // Stops at the first address that does not fit, even if a shorter one follows; the peer
      // itself is still sent, if need be without addresses.
      if (size > kMaxPeerEntrySize) break;
      e->add_addrs(a);
    }
    if (p.connected) e->set_connection(Pb::CONNECTED);
  }
}

std::vector<KadPeer> getPeers(const PbPeers& peers) {
  std::vector<KadPeer> out;
  out.reserve(peers.size());
  for (const auto& p : peers) {
    out.push_back(KadPeer{p.id(), {p.addrs().begin(), p.addrs().end()},
                          p.connection() == Pb::CONNECTED});
  }
  return out;
}

}  // namespace

Message NewMessage(MessageType type, std::string key) {
  Message m;
  m.type = type;
  m.key = std::move(key);
  m.clusterLevelRaw = 1;  // cluster level 0, stored plus one as other peers do
  return m;
}

Bytes EncodeFrame(const Message& m) {
  Pb pb;
  pb.set_type(static_cast<Pb::MessageType>(m.type));
  pb.set_key(m.key);
  pb.set_clusterlevelraw(m.clusterLevelRaw);
  putPeers(pb.mutable_closerpeers(), m.closer);
  putPeers(pb.mutable_providerpeers(), m.providers);
  std::string body = pb.SerializeAsString();
  Bytes out;
  out.reserve(body.size() + kMaxVarintLen);
  // The prefix grows with the body: 44 bytes give the single byte 2c, 300 bytes give ac 02.
  AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

util::Result<Message> DecodeMessage(ByteView body) {
  // Checked before parsing, which also keeps the size within the int that ParseFromArray takes.
  if (body.size() > kMaxMessageSize) {
    return util::Errorf("message too large ({} bytes)", body.size());
  }
  Pb pb;
  if (!pb.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return util::Error::New("undecodable message");
  }
  Message m;
  m.type = static_cast<MessageType>(pb.type());
  // pb is local and not read for its key again, so the string can be moved out instead of copied.
  m.key = std::move(*pb.mutable_key());
  m.clusterLevelRaw = pb.clusterlevelraw();
  m.closer = getPeers(pb.closerpeers());
  m.providers = getPeers(pb.providerpeers());
  return m;
}

std::string TypeName(MessageType type) {
  switch (type) {
    case MessageType::kPutValue: return "PUT_VALUE";
    case MessageType::kGetValue: return "GET_VALUE";
    case MessageType::kAddProvider: return "ADD_PROVIDER";
    case MessageType::kGetProviders: return "GET_PROVIDERS";
    case MessageType::kFindNode: return "FIND_NODE";
    case MessageType::kPing: return "PING";
  }
  // The switch has no default, so a number outside the enum ends up here: 77 becomes "type 77".
  return fmt::format("type {}", static_cast<int32_t>(type));
}

}  // namespace lodestash::p2p::kad
