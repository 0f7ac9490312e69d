// The official roster as libp2p peer address infos, for the auditor's host
// (its static relays) and its checks.
#pragma once

#include <vector>

#include "center/center_config.h"
#include "p2p/core/multiaddr.h"

namespace lodestash::center {

// A node whose peer ID does not decode is skipped; addresses that do not
// parse are dropped; a node left without an address is skipped.
std::vector<p2p::AddrInfo> officialRosterAddrInfo(const std::vector<OfficialNodeEntry>& nodes);

}  // namespace lodestash::center
