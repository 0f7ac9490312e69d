// Shared pieces of the abuse tests: the host under attack and an honest peer
// that checks it is still served.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "p2p/host/host.h"
#include "p2p/host/identify.h"
#include "p2p/kad/dht.h"
#include "p2p/testing/local_host.h"
#include "p2p/testing/log_lines.h"
#include "p2p/testing/raw_peer.h"
#include "util/testing/deadline.h"
#include "util/testing/eventually.h"
#include "util/testing/process_stats.h"

namespace lodestash::p2p::abuse {

using testing::LocalHost;
using testing::LocalHostOptions;
using testing::LogLines;
using testing::RawPeer;
using util::testing::Eventually;
using util::testing::TestDeadline;

// A host with a DHT, logging into `log`.
struct Victim {
  LogLines log;
  std::unique_ptr<Host> host;
  std::unique_ptr<DHT> dht;

  explicit Victim(uint8_t seed, const std::function<void(HostOptions&)>& tune = {},
                  const std::function<void(DHTOptions&)>& tuneDht = {}) {
    HostOptions o = LocalHostOptions(seed, log.Sink());
    if (tune) tune(o);
    host = LocalHost(std::move(o));
    DHTOptions d;
    d.log = log.Sink();
    if (tuneDht) tuneDht(d);
    dht = std::move(*DHT::Create(*host, d));
  }
  ~Victim() {
    dht->Close();
    host->Close();
  }
};

// A well-behaved peer of the victim: it asks what every box asks of another.
struct Honest {
  std::unique_ptr<Host> host;
  std::unique_ptr<DHT> dht;

  Honest(uint8_t seed, Host& victim) : host(LocalHost(seed)) {
    dht = std::move(*DHT::Create(*host, {}));
    EXPECT_TRUE(host->Connect(TestDeadline(), testing::InfoOf(victim)).ok());
    // Identify brought the victim into the routing table.
    EXPECT_TRUE(Eventually([&] { return dht->RoutingTable().Size() > 0; }));
  }
  ~Honest() {
    dht->Close();
    host->Close();
  }

  // A ping, an identify exchange on a new stream and a DHT lookup through
  // the victim; the time the slowest took, or the first failure.
  util::Result<util::Duration> Served(const PeerId& victim) {
    auto ctx = TestDeadline();
    util::Duration slowest{};
    auto timed = [&](auto&& fn) -> util::Status {
      auto t0 = util::Clock::now();
      LS_TRY_STATUS(fn());
      slowest = std::max(slowest, util::Duration(util::Clock::now() - t0));
      return util::Ok();
    };
    LS_TRY_STATUS(timed([&]() -> util::Status {
      LS_TRY(auto rtt, host->Ping(ctx, victim));
      (void)rtt;
      return util::Ok();
    }));
    LS_TRY_STATUS(timed([&]() -> util::Status {
      LS_TRY(auto s, host->NewStream(ctx, victim, kIdentifyProtocol));
      (void)s->CloseWrite();
      LS_TRY(auto info, ReadIdentify(ctx, *s));
      s->Close();
      if (info.protocols.empty()) return util::Error::New("identify without protocols");
      return util::Ok();
    }));
    LS_TRY_STATUS(timed([&]() -> util::Status {
      LS_TRY(auto peers, dht->GetClosestPeers(ctx, AsBytes("some key")));
      if (peers.empty()) return util::Error::New("dht lookup found nobody");
      return util::Ok();
    }));
    return slowest;
  }
};

inline long ThreadsNow() { return util::testing::ThreadCount(); }
inline long ResidentMiB() { return util::testing::ResidentKiB() / 1024; }

}  // namespace lodestash::p2p::abuse
