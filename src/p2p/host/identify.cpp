/*
 * Converts IdentifyInfo to and from protobuf identify messages and moves them over a stream as
 * length-prefixed frames. Writing sends one message, trimmed towards the receiver's size limit.
 * Reading accepts an answer split over several messages and folds each into one IdentifyInfo until
 * the stream yields no more.
 */
#include "p2p/host/identify.h"

#include "p2p/core/length_prefixed.h"
#include "p2p/host/proto/identify.pb.h"

namespace lodestash::p2p {

Bytes EncodeIdentify(const IdentifyInfo& info) {
  pb::Identify m;
  m.set_protocolversion(info.protocolVersion);
  m.set_agentversion(info.agentVersion);
  m.set_publickey(std::string(AsString(info.publicKey)));
  if (info.observedAddr) {
    Bytes b = info.observedAddr->ToBytes();
    m.set_observedaddr(std::string(AsString(b)));
  }
  for (const auto& p : info.protocols) m.add_protocols(p);
  for (const auto& a : info.listenAddrs) {
    if (m.listenaddrs_size() >= static_cast<int>(kIdentifyMaxListenAddrs)) break;
    Bytes b = a.ToBytes();
    m.add_listenaddrs(std::string(AsString(b)));
  }
  // Keep within the receiver's limit: addresses go first, then protocols.
  while (m.ByteSizeLong() > kIdentifyMaxMessageSize && m.listenaddrs_size() > 0) {
    // Drops from the end, so the addresses listed first survive longest.
    m.mutable_listenaddrs()->RemoveLast();
  }
  while (m.ByteSizeLong() > kIdentifyMaxMessageSize && m.protocols_size() > 0) {
    m.mutable_protocols()->RemoveLast();
  }
  std::string out = m.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

// Scalar fields in a later message replace earlier ones, while addresses and protocols append. A
// message that fails to parse leaves `into` untouched.
util::Status MergeIdentify(ByteView msg, IdentifyInfo& into) {
  pb::Identify m;
  if (!m.ParseFromArray(msg.data(), static_cast<int>(msg.size()))) {
    return util::Error::New("malformed identify message");
  }
  if (m.has_protocolversion()) into.protocolVersion = m.protocolversion();
  if (m.has_agentversion()) into.agentVersion = m.agentversion();
  if (m.has_publickey()) into.publicKey = ToBytes(m.publickey());
  if (m.has_observedaddr()) {
    auto a = Multiaddr::FromBytes(AsBytes(m.observedaddr()));
    if (a.ok()) into.observedAddr = *a;
  }
  for (const auto& b : m.listenaddrs()) {
    // Counts what earlier messages added too, so splitting an answer cannot exceed the cap.
    // Undecodable addresses are skipped and use up no room.
    if (into.listenAddrs.size() >= kIdentifyMaxListenAddrs) break;
    auto a = Multiaddr::FromBytes(AsBytes(b));
    if (a.ok()) into.listenAddrs.push_back(*a);
  }
  for (const auto& p : m.protocols()) {
    if (into.protocols.size() >= kIdentifyMaxProtocols) break;
    into.protocols.push_back(p);
  }
  return util::Ok();
}

util::Status WriteIdentify(const util::Context& ctx, ByteStream& s, const IdentifyInfo& info) {
  return WriteLengthPrefixed(ctx, s, EncodeIdentify(info));
}

util::Result<IdentifyInfo> ReadIdentify(const util::Context& ctx, ByteStream& s) {
  IdentifyInfo info;
  for (size_t i = 0;; ++i) {
    LS_TRY(auto msg, ReadLengthPrefixed(ctx, s, kIdentifyMaxMessageSize));
    if (!msg) {
      if (i == 0) return util::Error::New("empty identify answer");
      return info;
    }
    // Checked after the read, so exactly kIdentifyMaxMessages messages followed by the end still
    // succeed; one more fails before it is merged.
    if (i == kIdentifyMaxMessages) return util::Error::New("too many identify messages");
    LS_TRY_STATUS(MergeIdentify(*msg, info));
  }
}

}  // namespace lodestash::p2p
