// Real hosts on 127.0.0.1 for tests: an ephemeral port and a fixed identity
// derived from one seed byte, so each test picks distinct, stable peer IDs.
//
//   auto a = LocalHost(1), b = LocalHost(2, log.Sink());
//   ASSERT_TRUE(b->Connect(TestDeadline(), InfoOf(*a)).ok());
//
//   HostOptions o = LocalHostOptions(3);
//   o.handlerThreads = 1;               // options a test needs to change
//   auto c = LocalHost(std::move(o));
//
// Header only: a test using it links the host library (lodestash_p2p_host or
// a library above it).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "p2p/core/keys.h"
#include "p2p/host/host.h"
#include "util/log.h"
#include "util/testing/wait_limit.h"

namespace lodestash::p2p::testing {

// The 64-byte Ed25519 identity key whose seed is 32 times `seed`.
inline Bytes HostKey(uint8_t seed) { return Ed25519PrivateFromSeed(Bytes(32, seed)); }

// Options of a host listening on 127.0.0.1 on an ephemeral port, with the
// identity HostKey(seed). Close waits up to kWaitLimit for handlers that
// watch their context, so a busy machine never makes it give up on them
// early; everything else is at its default.
inline HostOptions LocalHostOptions(uint8_t seed, util::Log log = {}) {
  HostOptions o;
  o.identityKey = HostKey(seed);
  o.listenIp = "127.0.0.1";
  o.log = std::move(log);
  o.closeWait = util::testing::kWaitLimit;
  return o;
}

// Creates the host. A host that cannot be created throws std::runtime_error
// with the reason, which gtest reports as a failure of the running test, so
// callers never get a null host.
inline std::unique_ptr<Host> LocalHost(HostOptions o) {
  auto h = Host::Create(std::move(o));
  if (!h.ok()) throw std::runtime_error("create local host: " + h.error().Message());
  return std::move(*h);
}

inline std::unique_ptr<Host> LocalHost(uint8_t seed, util::Log log = {}) {
  return LocalHost(LocalHostOptions(seed, std::move(log)));
}

// What another host needs to connect to `h`.
inline AddrInfo InfoOf(const Host& h) { return AddrInfo{h.ID(), h.Addrs()}; }

}  // namespace lodestash::p2p::testing
