// Box options for tests and benchmarks: the host listens on 127.0.0.1 with an
// ephemeral port and no port claim, and mDNS is off so that boxes of other
// tests on this machine stay apart.
#pragma once

#include <utility>
#include <vector>

#include "node/node.h"
#include "p2p/host/host.h"

namespace lodestash::node::testing {

inline Options LoopbackOptions() {
  Options o;
  o.mdns = false;
  o.newHost = [](Bytes identity, int, std::vector<p2p::AddrInfo> relays, util::Log log) {
    p2p::HostOptions ho;
    ho.identityKey = std::move(identity);
    ho.listenIp = "127.0.0.1";
    ho.staticRelays = std::move(relays);
    ho.log = std::move(log);
    return p2p::Host::Create(std::move(ho));
  };
  return o;
}

}  // namespace lodestash::node::testing
