/*
 * Turns configured roster entries into address infos in roster order, leaving out whatever does
 * not parse so that one bad entry cannot spoil the rest.
 */
#include "center/official_roster.h"

#include "p2p/core/peer_id.h"

namespace lodestash::center {

std::vector<p2p::AddrInfo> officialRosterAddrInfo(const std::vector<OfficialNodeEntry>& nodes) {
  std::vector<p2p::AddrInfo> out;
  for (const auto& node : nodes) {
    auto id = p2p::PeerId::Parse(node.peer_id);
    if (!id) continue;
    p2p::AddrInfo info{*id, {}};
    for (const auto& text : node.multiaddrs) {
      if (auto addr = p2p::Multiaddr::Parse(text)) info.addrs.push_back(std::move(*addr));
    }
    // Checked after parsing, so it also catches lists holding only bad addresses.
    if (!info.addrs.empty()) out.push_back(std::move(info));
  }
  return out;
}

}  // namespace lodestash::center
