#include "p2p/dcutr/dcutr_message.h"

#include "p2p/core/length_prefixed.h"
#include "p2p/dcutr/proto/dcutr.pb.h"

namespace lodestash::p2p::dcutr {

Bytes EncodeHolePunch(const HolePunch& m) {
  pb::HolePunch out;
  out.set_type(static_cast<pb::HolePunch::Type>(m.type));
  for (size_t i = 0; i < m.addrs.size() && i < kMaxHolePunchAddrs; ++i) {
    Bytes b = m.addrs[i].ToBytes();
    out.add_obsaddrs(std::string(AsString(b)));
  }
  return ToBytes(out.SerializeAsString());
}

util::Result<HolePunch> DecodeHolePunch(ByteView data) {
  pb::HolePunch in;
  // Parsed partially and checked here: ParseFromArray would write a line to
  // the process's error output for every message a peer sends without its
  // (required) type. An unknown type leaves the field unset too.
  if (data.size() > kMaxHolePunchMessage ||
      !in.ParsePartialFromArray(data.data(), static_cast<int>(data.size())) || !in.has_type()) {
    return ErrMalformedHolePunch;
  }
  HolePunch m;
  m.type = static_cast<HolePunch::Type>(in.type());
  for (const auto& b : in.obsaddrs()) {
    if (m.addrs.size() >= kMaxHolePunchAddrs) break;
    auto a = Multiaddr::FromBytes(AsBytes(b));
    if (a.ok()) m.addrs.push_back(std::move(*a));
  }
  return m;
}

util::Status WriteHolePunch(const util::Context& ctx, ByteStream& s, const HolePunch& m) {
  return WriteLengthPrefixed(ctx, s, EncodeHolePunch(m));
}

util::Result<HolePunch> ReadHolePunch(const util::Context& ctx, ByteStream& s) {
  LS_TRY(auto msg, ReadLengthPrefixed(ctx, s, kMaxHolePunchMessage));
  if (!msg) return ErrUnexpectedEof;
  return DecodeHolePunch(*msg);
}

}  // namespace lodestash::p2p::dcutr
