/*
 * Converts multiaddrs between text, binary and a list of components, and answers questions about
 * that list. Parse and FromBytes both look protocols up in one table, whose kind decides how a
 * value is read, checked and printed, and both store values in binary form. ToString and ToBytes
 * walk the same list back out. AddrInfo builds on this by splitting a trailing peer ID from the
 * transport address before it.
 */
#include "p2p/core/multiaddr.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "p2p/multiformats/varint.h"

namespace lodestash::p2p {
namespace {

// The shape of a component's value. A new kind needs a case in FixedSize, ValueFromText and
// ValueText, and in ValidateValue if some byte strings are not valid for it.
enum class Kind { None, Ip4, Ip6, Port, Name, PeerIdValue };

struct Proto {
  uint64_t code;
  std::string_view name;
  Kind kind;
};

// Both lookups scan this table, so a protocol without a row is rejected by the text and the binary
// parser alike. Names and codes must be unique, as the first match wins.
constexpr std::array kProtos = {
    Proto{kProtoIp4, "ip4", Kind::Ip4},
    Proto{kProtoTcp, "tcp", Kind::Port},
    Proto{33, "dccp", Kind::Port},
    Proto{kProtoIp6, "ip6", Kind::Ip6},
    Proto{42, "ip6zone", Kind::Name},
    Proto{kProtoDns, "dns", Kind::Name},
    Proto{kProtoDns4, "dns4", Kind::Name},
    Proto{kProtoDns6, "dns6", Kind::Name},
    Proto{kProtoDnsaddr, "dnsaddr", Kind::Name},
    Proto{132, "sctp", Kind::Port},
    Proto{kProtoUdp, "udp", Kind::Port},
    Proto{280, "webrtc-direct", Kind::None},
    Proto{281, "webrtc", Kind::None},
    Proto{kProtoP2pCircuit, "p2p-circuit", Kind::None},
    Proto{kProtoP2p, "p2p", Kind::PeerIdValue},
    Proto{443, "https", Kind::None},
    Proto{448, "tls", Kind::None},
    Proto{449, "sni", Kind::Name},
    Proto{454, "noise", Kind::None},
    Proto{460, "quic", Kind::None},
    Proto{461, "quic-v1", Kind::None},
    Proto{465, "webtransport", Kind::None},
    Proto{477, "ws", Kind::None},
    Proto{478, "wss", Kind::None},
    Proto{480, "http", Kind::None},
};

// The result points into the static table, so it stays valid; null means an unknown code.
const Proto* ByCode(uint64_t code) {
  for (const auto& p : kProtos) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

const Proto* ByName(std::string_view name) {
  if (name == "ipfs") name = "p2p";  // legacy alias, printed back as p2p
  for (const auto& p : kProtos) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

template <class... Args>
util::Error Invalid(fmt::format_string<Args...> f, Args&&... args) {
  // Keeps ErrInvalidMultiaddr as the cause, so callers can test for it with util::Is whatever the
  // detail text says.
  return util::Error::WithCause(fmt::format("{}: {}", ErrInvalidMultiaddr.Message(),
                                            fmt::format(f, std::forward<Args>(args)...)),
                                ErrInvalidMultiaddr);
}

// Checks a binary value for its protocol; returns an error text or empty.
std::optional<util::Error> ValidateValue(const Proto& p, ByteView v) {
  switch (p.kind) {
    case Kind::Name:
      if (v.empty()) return Invalid("empty {} value", p.name);
      for (uint8_t c : v) {
        // A slash inside a name would be taken as a separator when the printed address is parsed
        // again, so the text form would no longer give the same address.
        if (c == '/') return Invalid("{} value contains '/'", p.name);
      }
      return std::nullopt;
    case Kind::PeerIdValue: {
      auto id = PeerId::FromBytes(v);
      if (!id) return Invalid("{}", id.error());
      return std::nullopt;
    }
    // The remaining kinds accept any bytes; FromBytes has already taken exactly the fixed size for
    // them.
    default:
      return std::nullopt;
  }
}

// FromBytes reads a length prefix, and ToBytes writes one, just when this returns SIZE_MAX.
// Sharing the rule keeps the two directions in step.
size_t FixedSize(Kind k) {
  switch (k) {
    case Kind::None:
      return 0;
    case Kind::Ip4:
      return 4;
    case Kind::Ip6:
      return 16;
    case Kind::Port:
      return 2;
    default:
      return SIZE_MAX;  // variable
  }
}

util::Result<Bytes> ValueFromText(const Proto& p, std::string_view text) {
  // inet_pton needs a terminated string, and text is usually a slice of a longer address.
  std::string s(text);
  switch (p.kind) {
    case Kind::Ip4: {
      Bytes out(4);
      if (inet_pton(AF_INET, s.c_str(), out.data()) != 1) {
        return Invalid("bad ip4 address \"{}\"", text);
      }
      return out;
    }
    case Kind::Ip6: {
      Bytes out(16);
      if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) {
        return Invalid("bad ip6 address \"{}\"", text);
      }
      return out;
    }
    case Kind::Port: {
      uint32_t port = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // from_chars stops quietly at the first non-digit, so "8x" is caught by comparing end.
      // Numbers too big for 32 bits set ec, and 65536 fits in 32 bits but fails the range test.
      // Leading zeros pass: "0080" is 80.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535) {
        return Invalid("bad {} port \"{}\"", p.name, text);
      }
      // Ports are stored big-endian: 4001 is 0x0fa1, giving bytes 0f a1.
      return Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    }
    case Kind::Name: {
      Bytes v = ToBytes(text);
      // The same check as for binary input, so neither form admits a name that the other refuses.
      if (auto err = ValidateValue(p, v)) return *err;
      return v;
    }
    case Kind::PeerIdValue: {
      auto id = PeerId::Parse(text);
      if (!id) return Invalid("{}", id.error());
      // Storing the binary ID makes different spellings of one peer ID compare equal.
      return id->ToBytes();
    }
    case Kind::None:
      break;
  }
  return Invalid("{} takes no value", p.name);
}

}  // namespace

std::string_view Multiaddr::Component::Name() const {
  const Proto* p = ByCode(code);
  return p ? p->name : std::string_view("unknown");
}

std::string Multiaddr::Component::ValueText() const {
  const Proto* p = ByCode(code);
  if (!p) return {};
  switch (p->kind) {
    case Kind::Ip4:
    case Kind::Ip6: {
      // INET6_ADDRSTRLEN is large enough for both families. The zeroed buffer yields an empty
      // string if the conversion fails.
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(p->kind == Kind::Ip4 ? AF_INET : AF_INET6, value.data(), buf, sizeof buf);
      return buf;
    }
    case Kind::Port:
      // Relies on the value holding two bytes, which both parsers ensure.
      return std::to_string(static_cast<unsigned>(value[0]) << 8 | value[1]);
    case Kind::Name:
      return std::string(AsString(value));
    case Kind::PeerIdValue: {
      auto id = PeerId::FromBytes(value);
      return id ? id->ToString() : std::string();
    }
    case Kind::None:
      break;
  }
  return {};
}

util::Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  if (text.empty() || text[0] != '/') return Invalid("\"{}\" must begin with /", text);
  // Stripping leaves at least one character, so "///" also ends up here.
  if (text == "/") return Invalid("empty address");
  std::vector<std::string_view> segs;
  for (size_t pos = 1;;) {
    size_t slash = text.find('/', pos);
    segs.push_back(text.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::vector<Component> comps;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Proto* p = ByName(segs[i]);
    if (!p) return Invalid("unknown protocol \"{}\"", segs[i]);
    Component c{p->code, {}};
    // A value-less protocol consumes no further segment, so in "/p2p-circuit/extra" the word
    // "extra" is looked up as a protocol.
    if (p->kind != Kind::None) {
      // The increment moves on to the value, so the loop's own step then lands on the next
      // protocol name.
      if (++i == segs.size()) return Invalid("missing value for {}", p->name);
      LS_TRY(c.value, ValueFromText(*p, segs[i]));
    }
    comps.push_back(std::move(c));
  }
  Multiaddr m;
  m.comps_ = std::move(comps);
  return m;
}

util::Result<Multiaddr> Multiaddr::FromBytes(ByteView bin) {
  if (bin.empty()) return Invalid("empty address");
  ByteReader r(bin);
  Multiaddr m;
  while (!r.Empty()) {
    auto code = r.Uvarint();
    if (!code) return Invalid("protocol code: {}", code.error());
    const Proto* p = ByCode(*code);
    if (!p) return Invalid("unknown protocol code {}", *code);
    size_t size = FixedSize(p->kind);
    if (size == SIZE_MAX) {
      auto len = r.Uvarint();
      if (!len) return Invalid("{} value length: {}", p->name, len.error());
      if (*len == 0) return Invalid("empty {} value", p->name);
      // Compared as a 64-bit number before it is narrowed to size_t, so a huge length cannot wrap
      // into a small one.
      if (*len > r.Remaining()) return Invalid("{} value truncated", p->name);
      size = *len;
    }
    auto v = r.Take(size);
    if (!v) return Invalid("{} value truncated", p->name);
    if (auto err = ValidateValue(*p, *v)) return *err;
    // The value is copied, so the result does not depend on the caller's buffer.
    m.comps_.push_back(Component{p->code, Bytes(v->begin(), v->end())});
  }
  return m;
}

// Nothing is checked here. ValueText, TcpPort and Port index port bytes directly, so the caller
// must supply values of the right size.
Multiaddr Multiaddr::FromComponents(std::vector<Component> comps) {
  Multiaddr m;
  m.comps_ = std::move(comps);
  return m;
}

std::string Multiaddr::ToString() const {
  std::string out;
  for (const auto& c : comps_) {
    out += '/';
    out += c.Name();
    const Proto* p = ByCode(c.code);
    if (p && p->kind != Kind::None) {
      out += '/';
      out += c.ValueText();
    }
  }
  return out;
}

Bytes Multiaddr::ToBytes() const {
  Bytes out;
  for (const auto& c : comps_) {
    AppendUvarint(out, c.code);
    const Proto* p = ByCode(c.code);
    if (p && FixedSize(p->kind) == SIZE_MAX) AppendUvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

// The pointer refers into this address's own list, so it must not outlive the address or a change
// to it.
const Multiaddr::Component* Multiaddr::Find(uint64_t code) const {
  for (const auto& c : comps_) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

// For a circuit address this is the relay's host, because the relay part comes first.
std::optional<std::string> Multiaddr::Host() const {
  for (const auto& c : comps_) {
    switch (c.code) {
      case kProtoIp4:
      case kProtoIp6:
      case kProtoDns:
      case kProtoDns4:
      case kProtoDns6:
      case kProtoDnsaddr:
        return c.ValueText();
      default:
        break;
    }
  }
  return std::nullopt;
}

std::optional<uint16_t> Multiaddr::TcpPort() const {
  const Component* c = Find(kProtoTcp);
  if (!c) return std::nullopt;
  return static_cast<uint16_t>(c->value[0] << 8 | c->value[1]);
}

std::optional<uint16_t> Multiaddr::Port() const {
  // Address order decides between tcp and udp; dccp and sctp ports are not considered.
  for (const auto& c : comps_) {
    if (c.code == kProtoTcp || c.code == kProtoUdp) {
      return static_cast<uint16_t>(c.value[0] << 8 | c.value[1]);
    }
  }
  return std::nullopt;
}

std::optional<PeerId> Multiaddr::PeerID() const {
  // Searching from the end finds the target behind /p2p-circuit before the relay. If no target
  // follows the circuit, the relay's ID is returned.
  for (auto it = comps_.rbegin(); it != comps_.rend(); ++it) {
    if (it->code == kProtoP2p) {
      auto id = PeerId::FromBytes(it->value);
      if (id) return *id;
      // An undecodable last ID ends the search; falling back to an earlier one would name the
      // relay as the target.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Multiaddr Multiaddr::WithoutPeerId() const {
  Multiaddr m = *this;
  // Only the final component is dropped, so a relay's ID in front of /p2p-circuit stays.
  if (!m.comps_.empty() && m.comps_.back().code == kProtoP2p) m.comps_.pop_back();
  return m;
}

Multiaddr Multiaddr::WithPeerId(const PeerId& id) const {
  // Stripping first prevents two peer IDs in a row.
  Multiaddr m = WithoutPeerId();
  m.comps_.push_back(Component{kProtoP2p, id.ToBytes()});
  return m;
}

Multiaddr Multiaddr::Encapsulate(const Multiaddr& other) const {
  Multiaddr m = *this;
  // Inserting into the copy keeps this correct even when other is this same address.
  m.comps_.insert(m.comps_.end(), other.comps_.begin(), other.comps_.end());
  return m;
}

util::Result<AddrInfo> AddrInfo::FromMultiaddr(const Multiaddr& addr) {
  const auto& comps = addr.Components();
  // Stricter than PeerID(): an address ending in /p2p-circuit is refused, although PeerID() would
  // find the relay's ID in it.
  if (comps.empty() || comps.back().code != kProtoP2p) {
    return Invalid("\"{}\" does not end with /p2p/<peer id>", addr.ToString());
  }
  auto id = PeerId::FromBytes(comps.back().value);
  if (!id) return id.error();
  AddrInfo info{*id, {}};
  Multiaddr transport = addr.WithoutPeerId();
  // A bare /p2p/<id> leaves nothing in front, so addrs stays empty rather than holding an empty
  // address.
  if (!transport.Empty()) info.addrs.push_back(std::move(transport));
  return info;
}

util::Result<AddrInfo> AddrInfo::Parse(std::string_view text) {
  LS_TRY(auto addr, Multiaddr::Parse(text));
  return FromMultiaddr(addr);
}

std::vector<Multiaddr> AddrInfo::FullAddrs() const {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) out.push_back(a.WithPeerId(id));
  return out;
}

}  // namespace lodestash::p2p
