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
#include "util/log.h"

namespace lodestash::p2p::testing {

inline std::unique_ptr<Host> LocalHost(uint8_t seed, util::Log log = {}) {
  HostOptions o;
  o.identityKey = Ed25519PrivateFromSeed(Bytes(32, seed));
  o.listenIp = "127.0.0.1";
  o.log = std::move(log);
  auto h = Host::Create(std::move(o));
  EXPECT_TRUE(h.ok()) << h.error().Message();
  return h.ok() ? std::move(*h) : nullptr;
}

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Collects log lines.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  util::Log Sink() {
    return util::Log([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  size_t Count(const std::string& line) {
    std::lock_guard lock(mu);
    return std::count(lines.begin(), lines.end(), line);
  }
  size_t CountPrefix(const std::string& prefix) {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  }
};

}  // namespace lodestash::p2p::testing
