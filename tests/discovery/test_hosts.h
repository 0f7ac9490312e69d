// Hosts on 127.0.0.1 with fixed identities, for discovery tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/host/host.h"
#include "p2p/core/keys.h"
#include "p2p/testing/log_lines.h"
#include "util/log.h"
#include "util/testing/eventually.h"

namespace lodestash::p2p::testing {

// Derives the host's key from one repeated seed byte, so equal seeds give equal identities and
// hosts that meet in a test need different seeds.
inline std::unique_ptr<Host> LocalHost(uint8_t seed, util::Log log = {}) {
  HostOptions o;
  o.identityKey = Ed25519PrivateFromSeed(Bytes(32, seed));
  o.listenIp = "127.0.0.1";
  o.log = std::move(log);
  auto h = Host::Create(std::move(o));
  EXPECT_TRUE(h.ok()) << h.error().Message();
  // EXPECT_TRUE records a failure without returning, so a failed creation reaches the caller as
  // null.
  return h.ok() ? std::move(*h) : nullptr;
}

using util::testing::Eventually;

}  // namespace lodestash::p2p::testing
