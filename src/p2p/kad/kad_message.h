// DHT messages: conversions between the protobuf form and the plain values
// the DHT logic works with, and the length-prefixed frame encoding.
#pragma once

#include <string>
#include <vector>

#include "p2p/kad/kad_key.h"
#include "p2p/kad/proto/kad.pb.h"
#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p::kad {

using Message = kadpb::Message;

// A peer as DHT messages carry it: binary peer ID and binary multiaddrs.
struct KadPeer {
  PeerKey id;
  std::vector<std::string> addrs;
};

void SetPeer(Message::Peer* out, const KadPeer& p, bool connected);
KadPeer GetPeer(const Message::Peer& p);
std::vector<KadPeer> GetPeers(const google::protobuf::RepeatedPtrField<Message::Peer>& peers);

// Serialises `m` and puts its length in front as an unsigned varint.
Bytes EncodeFrame(const Message& m);
// Parses one message body (without its length prefix).
util::Result<Message> DecodeMessage(ByteView body);

// "FIND_NODE", "GET_PROVIDERS", ... or the number for unknown types.
std::string TypeName(int type);

}  // namespace lodestash::p2p::kad
