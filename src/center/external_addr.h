// Checks the address the center advertises for its p2p host (-external-addr)
// against the port the host really listens on.
#pragma once

#include <string>

#include "p2p/core/multiaddr.h"

namespace lodestash::center {

// The warning line to log when `external` cannot lead to the host: the host
// asked for `requestedPort`, was given `boundPort` instead (the asked one was
// taken, so it fell back to a later one), and `external` names neither.
// Whether `external` named the asked port itself or a port forwarded to it,
// boxes dialling it no longer reach this host. Empty when there is nothing
// to warn about: the host got the port it asked for (a different external
// port is then a port forwarding), `external` names the bound port, it has
// no TCP port, or it is a relayed address. `requestedPort` <= 0 (any port)
// never warns.
std::string ExternalAddrPortWarning(const p2p::Multiaddr& external, int requestedPort,
                                    int boundPort);

}  // namespace lodestash::center
