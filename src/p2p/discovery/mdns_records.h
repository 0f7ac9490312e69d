// What goes into and comes out of mDNS packets, without any sockets.
//
// Two dialects are spoken. The Go form: a PTR query for
// "lodestash-mdns-v1.local", answered with a PTR to "<name>.lodestash-mdns-v1.local"
// plus SRV, one TXT holding every "dnsaddr=<addr>/p2p/<id>" string, and A/AAAA
// in the additional section. The js form: the service tag used verbatim
// ("lodestash-mdns-v1"), answered with the PTR and one TXT per address, all in
// the answer section. Peers are read from the TXT strings of either form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "p2p/discovery/dns_message.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"

namespace lodestash::p2p::mdns {

inline constexpr std::string_view kServiceName = "lodestash-mdns-v1";
inline constexpr std::string_view kServiceDomain = "lodestash-mdns-v1.local";
inline constexpr std::string_view kDnsSdMeta = "_services._dns-sd._udp.local";

// Time-to-live of the service records (PTR, SRV, TXT) and address records.
inline constexpr uint32_t kServiceTtl = 3200;
inline constexpr uint32_t kAddressTtl = 120;
// Most addresses advertised, and most taken from one peer's announcement.
inline constexpr size_t kMaxAdvertisedAddrs = 24;
inline constexpr size_t kMaxAddrsPerPeer = 32;

// A random instance label: 32 to 63 characters of [a-z0-9].
std::string RandomPeerName();

// The two PTR queries sent on every round: Go form, then js form.
std::vector<dns::Message> BuildQueries();

// What this host announces about itself.
struct Self {
  std::string peerName;
  PeerId id;
  std::vector<Multiaddr> addrs;  // listen addresses without /p2p
};

struct Response {
  dns::Message message;
  bool unicast = false;  // the querier asked for a unicast reply
};

// The reply to `query` when it asks for this service, else nullopt. Responses
// and probes (queries with authority records) are never answered.
std::optional<Response> BuildResponse(const dns::Message& query, const Self& self);

// The peers announced in `msg` (a response of either form), grouped by the
// peer ID in their /p2p component; `self` and unparsable strings are skipped.
std::vector<AddrInfo> ExtractPeers(const dns::Message& msg, const PeerId& self);

}  // namespace lodestash::p2p::mdns
