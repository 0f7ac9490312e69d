// Three real hosts on 127.0.0.1 for relay and hole-punching tests: a relay
// R serving the hop protocol, a peer B holding a reservation on R, and a
// peer A that reaches B through R. Every host has the relay transport.
//
//   RelayNet net(10);                        // seeds 10, 11, 12
//   ASSERT_TRUE(net.WaitReserved());
//   ASSERT_TRUE(net.a->Connect(TestDeadline(), net.CircuitInfoOfB()).ok());
//
// Header only: a test using it links lodestash_p2p_relay.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "p2p/relay/relay.h"
#include "p2p/testing/local_host.h"
#include "p2p/testing/log_lines.h"
#include "util/testing/event_recorder.h"

namespace lodestash::p2p::testing {

struct RelayNetOptions {
  relay::RelayResources resources;
  relay::ReservationOptions reservation{.refreshBefore = std::chrono::minutes(2),
                                        .minBackoff = std::chrono::milliseconds(100),
                                        .maxBackoff = std::chrono::seconds(1),
                                        .requestTimeout = std::chrono::seconds(10)};
  // Changes to each host's options before it is built (R, A, B).
  std::function<void(HostOptions&)> relayHost, hostA, hostB;
};

struct RelayNet {
  // Declared first: the hosts' callbacks use them until the hosts close.
  LogLines logR, logA, logB;
  util::testing::EventRecorder<std::vector<Multiaddr>> reserved;
  std::unique_ptr<Host> r, a, b;
  relay::Attached ra, aa, ba;

  explicit RelayNet(uint8_t seed, RelayNetOptions o = {}) {
    r = Build(seed, logR, o.relayHost);
    a = Build(seed + 1, logA, o.hostA);
    b = Build(seed + 2, logB, o.hostB);
    ra = Attach(*r, seed, logR, o, {});
    r->SetRelayService(true);
    aa = Attach(*a, seed + 1, logA, o, {});
    ba = Attach(*b, seed + 2, logB, o, {InfoOf(*r)});
  }

  // Waits for B's first reservation (kWaitLimit at most).
  bool WaitReserved() {
    return reserved.WaitFor([](const auto& v) { return !v.empty() && !v.back().empty(); });
  }
  // B's circuit address through R, with /p2p/B.
  Multiaddr CircuitToB() const { return ba.reservations->Addrs().at(0).WithPeerId(b->ID()); }
  AddrInfo CircuitInfoOfB() const { return AddrInfo{b->ID(), {CircuitToB()}}; }

 private:
  static std::unique_ptr<Host> Build(uint8_t seed, LogLines& log,
                                     const std::function<void(HostOptions&)>& change) {
    HostOptions ho = LocalHostOptions(seed, log.Sink());
    if (change) change(ho);
    return LocalHost(std::move(ho));
  }
  relay::Attached Attach(Host& h, uint8_t seed, LogLines& log, const RelayNetOptions& o,
                         std::vector<AddrInfo> relays) {
    relay::RelayOptions ro;
    ro.resources = o.resources;
    ro.reservation = o.reservation;
    ro.staticRelays = std::move(relays);
    ro.onReservations = [this](const std::vector<Multiaddr>& addrs) { reserved.Push(addrs); };
    auto at = relay::Attach(h, HostKey(seed), ro, log.Sink());
    if (!at.ok()) throw std::runtime_error("attach relay: " + at.error().Message());
    return std::move(*at);
  }
};

}  // namespace lodestash::p2p::testing
