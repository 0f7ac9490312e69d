// A loopback libp2p host for benchmarks, keyed by a one-byte seed so that
// runs are repeatable; a host that cannot start ends the benchmark.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "p2p/core/keys.h"
#include "p2p/host/host.h"

namespace lodestash::bench {

inline std::unique_ptr<p2p::Host> localHost(uint8_t seed) {
  p2p::HostOptions o;
  o.identityKey = p2p::Ed25519PrivateFromSeed(Bytes(32, seed));
  o.listenIp = "127.0.0.1";
  auto h = p2p::Host::Create(std::move(o));
  if (!h) {
    std::fprintf(stderr, "host: %s\n", h.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*h);
}

}  // namespace lodestash::bench
