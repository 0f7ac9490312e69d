/*
 * Decides whether an IP, or the IP at the front of a multiaddr, is reachable across the internet.
 * IsPublicAddr takes the leading component's text from IpOf and hands it to IsPublicIp, which
 * tries it as IPv4 and then as IPv6. IPv4 uses a deny list; IPv6 admits one block and carves out
 * exceptions.
 */
#include "p2p/core/ip_scope.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace lodestash::p2p {
namespace {

// net is in host byte order with its host bits zero; otherwise the masked comparison in Public4
// could not match.
struct Range4 {
  uint32_t net;
  int bits;
};
constexpr uint32_t Ip4(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}
// Not reachable across the internet (RFC 6890 and friends).
constexpr Range4 kNotPublic4[] = {
    {Ip4(0, 0, 0, 0), 8},      {Ip4(10, 0, 0, 0), 8},     {Ip4(100, 64, 0, 0), 10},
    {Ip4(127, 0, 0, 0), 8},    {Ip4(169, 254, 0, 0), 16}, {Ip4(172, 16, 0, 0), 12},
    {Ip4(192, 0, 0, 0), 24},   {Ip4(192, 0, 2, 0), 24},   {Ip4(192, 88, 99, 0), 24},
    {Ip4(192, 168, 0, 0), 16}, {Ip4(198, 18, 0, 0), 15},  {Ip4(198, 51, 100, 0), 24},
    {Ip4(203, 0, 113, 0), 24}, {Ip4(224, 0, 0, 0), 4},    {Ip4(240, 0, 0, 0), 4},
};

bool Public4(uint32_t ip) {
  for (const auto& r : kNotPublic4) {
    uint32_t mask = r.bits == 0 ? 0 : ~uint32_t{0} << (32 - r.bits);
    if ((ip & mask) == r.net) return false;
  }
  return true;
}

bool Public6(const std::array<uint8_t, 16>& a) {
  // IPv4-mapped (::ffff:a.b.c.d): the IPv4 rules.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), kMapped, 12) == 0) {
    return Public4(Ip4(a[12], a[13], a[14], a[15]));
  }
  // Only global unicast (2000::/3) is routed, less documentation
  // (2001:db8::/32) and ORCHID/benchmarking (2001:10::/28, 2001:2::/48).
  if ((a[0] & 0xe0) != 0x20) return false;
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;
  // A /28 ends inside the fourth byte, so only its high nibble is compared: 2001:10:: up to
  // 2001:1f:: match.
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && (a[3] & 0xf0) == 0x10) return false;
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x02 && a[4] == 0 && a[5] == 0) {
    return false;
  }
  return true;
}

}  // namespace

bool IsPublicIp(std::string_view ip) {
  std::string text(ip);
  in_addr v4{};
  // inet_pton writes network byte order, while the table holds host-order integers.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return Public4(ntohl(v4.s_addr));
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return Public6(v6);
  return false;
}

std::optional<std::string> IpOf(const Multiaddr& addr) {
  const auto& comps = addr.Components();
  if (comps.empty() || (comps[0].code != kProtoIp4 && comps[0].code != kProtoIp6)) {
    return std::nullopt;
  }
  return comps[0].ValueText();
}

bool IsPublicAddr(const Multiaddr& addr) {
  // A circuit address leads with the relay's IP, which says nothing about reaching the target
  // directly.
  if (addr.IsCircuit()) return false;
  auto ip = IpOf(addr);
  return ip && IsPublicIp(*ip);
}

}  // namespace lodestash::p2p
