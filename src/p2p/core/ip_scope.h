// Which IP addresses are reachable across the internet. Used to decide what
// to advertise to, accept from or dial back for peers outside our network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "p2p/core/multiaddr.h"

namespace lodestash::p2p {

// True for a global unicast address: not unspecified, loopback, private
// (RFC 1918, unique local), shared (100.64/10), link-local, multicast,
// broadcast, documentation, benchmarking or otherwise reserved ranges.
// False for text that is not an IP address.
bool IsPublicIp(std::string_view ip);

// The IP of an /ip4 or /ip6 address, nullopt for anything else (names included).
std::optional<std::string> IpOf(const Multiaddr& addr);

// True when `addr` starts /ip4|ip6/<public ip>/ and is not a circuit address.
bool IsPublicAddr(const Multiaddr& addr);

}  // namespace lodestash::p2p
