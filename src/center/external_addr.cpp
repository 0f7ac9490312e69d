/*
 * Builds the warning text from the two ports and the address: the early returns pass over each
 * quiet case, and the one formatted string is the only non-empty result, so callers can test it
 * with empty().
 */
#include "center/external_addr.h"

#include <fmt/format.h>

namespace lodestash::center {

std::string ExternalAddrPortWarning(const p2p::Multiaddr& external, int requestedPort,
                                    int boundPort) {
  if (requestedPort <= 0 || boundPort == requestedPort || external.IsCircuit()) return {};
  auto port = external.TcpPort();
  if (!port || *port == boundPort) return {};
  return fmt::format(
      "warning: -external-addr {} advertises port {}, but the p2p host listens on port {} "
      "(port {} was taken): boxes will not reach this center there; restart it once port {} is "
      "free, or make -external-addr (and any port forwarding) name port {}",
      external.ToString(), *port, boundPort, requestedPort, requestedPort, boundPort);
}

}  // namespace lodestash::center
