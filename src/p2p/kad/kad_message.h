// DHT messages as plain values, and their wire form: an unsigned-varint
// length in front of the protobuf `Message` of proto/kad.proto.
//
// The protobuf classes stay inside kad_message.cpp, so code that uses the DHT
// does not compile protobuf's headers. Only what this DHT acts on is kept:
// the value `record` (field 3) of PUT_VALUE/GET_VALUE is dropped on decoding,
// since this DHT stores no values, and a peer's connection state is reduced to
// whether it was reported connected. Unknown fields are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "p2p/kad/kad_key.h"
#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p::kad {

// The request types, numbered as on the wire. A decoded message may carry a
// number outside this list; handlers refuse it.
enum class MessageType : int32_t {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,
};

// A peer as DHT messages carry it: binary peer ID and binary multiaddrs.
struct KadPeer {
  PeerKey id;
  std::vector<std::string> addrs;
  // The sender was connected to this peer (only ever informative).
  bool connected = false;
};

struct Message {
  MessageType type = MessageType::kPutValue;
  std::string key;
  // Unused by the protocol; other implementations send 1 and echo it back.
  int32_t clusterLevelRaw = 0;
  std::vector<KadPeer> closer;     // closerPeers: peers closer to `key`
  std::vector<KadPeer> providers;  // providerPeers: providers of `key`
};

// A message of `type` about `key`, with the cluster level other peers send.
Message NewMessage(MessageType type, std::string key);

// Serialises `m` with its length in front as an unsigned varint. Each peer
// entry is kept under 8 KiB by dropping its trailing addresses, so a peer
// with many addresses cannot bloat a reply. Never fails; the caller checks
// the size against kMaxMessageSize before sending.
Bytes EncodeFrame(const Message& m);
// Parses one message body (without its length prefix). Errors: "message too
// large (N bytes)" over kMaxMessageSize, "undecodable message".
util::Result<Message> DecodeMessage(ByteView body);

// "FIND_NODE", "GET_PROVIDERS", ... or "type N" for unknown types.
std::string TypeName(MessageType type);

}  // namespace lodestash::p2p::kad
