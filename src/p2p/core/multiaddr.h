// Multiaddr: a self-describing network address ("/ip4/1.2.3.4/tcp/4001/p2p/12D3...").
// Held in its binary form (uvarint code || value per component); the text
// form is produced on demand. Known protocols: ip4, ip6, ip6zone, tcp, udp,
// dccp, sctp, dns, dns4, dns6, dnsaddr, p2p (alias ipfs), p2p-circuit, and the
// value-less tls, noise, quic, quic-v1, webtransport, webrtc, webrtc-direct,
// ws, wss, http, https. Anything else is an error, so callers drop addresses
// they could not use anyway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/peer_id.h"
#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::p2p {

// Protocol codes the host inspects.
inline constexpr uint64_t kProtoIp4 = 4;
inline constexpr uint64_t kProtoTcp = 6;
inline constexpr uint64_t kProtoIp6 = 41;
inline constexpr uint64_t kProtoDns = 53;
inline constexpr uint64_t kProtoDns4 = 54;
inline constexpr uint64_t kProtoDns6 = 55;
inline constexpr uint64_t kProtoDnsaddr = 56;
inline constexpr uint64_t kProtoUdp = 273;
inline constexpr uint64_t kProtoP2pCircuit = 290;
inline constexpr uint64_t kProtoP2p = 421;

inline const util::Error ErrInvalidMultiaddr = util::Error::New("invalid multiaddr");

class Multiaddr {
 public:
  struct Component {
    uint64_t code;
    Bytes value;  // binary value (without the length prefix of variable ones)
    // Protocol name ("ip4", "p2p").
    std::string_view Name() const;
    // Text of the value ("127.0.0.1", "4001"); empty for value-less protocols.
    std::string ValueText() const;
    bool operator==(const Component&) const = default;
  };

  Multiaddr() = default;

  // Parses the text form. Trailing slashes are ignored; errors name the fault.
  static util::Result<Multiaddr> Parse(std::string_view text);
  // Parses the binary form; the whole buffer must be components.
  static util::Result<Multiaddr> FromBytes(ByteView bin);
  // From components whose values are already valid binary values (fixed
  // sizes respected); for building addresses from socket data.
  static Multiaddr FromComponents(std::vector<Component> comps);

  bool Empty() const { return comps_.empty(); }
  std::string ToString() const;
  Bytes ToBytes() const;
  const std::vector<Component>& Components() const { return comps_; }

  // The value of the first component with this code, if any.
  const Component* Find(uint64_t code) const;
  bool Has(uint64_t code) const { return Find(code) != nullptr; }

  // The host part: the first ip4/ip6/dns/dns4/dns6/dnsaddr value as text.
  std::optional<std::string> Host() const;
  // The first tcp port, if any.
  std::optional<uint16_t> TcpPort() const;
  // The first tcp or udp port, if any.
  std::optional<uint16_t> Port() const;
  // The peer ID of the last /p2p component (the target of a circuit address).
  std::optional<PeerId> PeerID() const;
  // This address without a trailing /p2p component.
  Multiaddr WithoutPeerId() const;
  // This address with `/p2p/<id>` appended (replacing a trailing one).
  Multiaddr WithPeerId(const PeerId& id) const;
  // This address followed by `other`'s components.
  Multiaddr Encapsulate(const Multiaddr& other) const;
  bool IsCircuit() const { return Has(kProtoP2pCircuit); }

  bool operator==(const Multiaddr& o) const { return comps_ == o.comps_; }
  bool operator<(const Multiaddr& o) const { return ToBytes() < o.ToBytes(); }

 private:
  std::vector<Component> comps_;
};

// A peer and the addresses it may be reached at (without /p2p suffixes).
struct AddrInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;

  // From "<transport address>/p2p/<id>" (or a bare "/p2p/<id>"): the ID from
  // the last /p2p component, the address before it.
  static util::Result<AddrInfo> FromMultiaddr(const Multiaddr& addr);
  static util::Result<AddrInfo> Parse(std::string_view text);
  // Each address with "/p2p/<id>" appended.
  std::vector<Multiaddr> FullAddrs() const;
};

}  // namespace lodestash::p2p

template <>
struct std::hash<lodestash::p2p::Multiaddr> {
  size_t operator()(const lodestash::p2p::Multiaddr& a) const noexcept {
    auto b = a.ToBytes();
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

template <>
struct fmt::formatter<lodestash::p2p::Multiaddr> : fmt::formatter<std::string_view> {
  auto format(const lodestash::p2p::Multiaddr& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.ToString(), ctx);
  }
};
