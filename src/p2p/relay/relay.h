// Circuit relay v2 on a host: the client transport (dial through relays,
// accept relayed connections), the hop service behind the host's relay
// switch, and reservations with static relays.
//
//   RelayOptions o;
//   o.staticRelays = host->StaticRelays();
//   auto relay = relay::Attach(*host, identityKey, o, log);
//   if (!relay) ...;
//   host->SetRelayService(true);  // serve as a relay (AutoNAT decides for a box)
//
// Everything attached closes with the host.
#pragma once

#include <memory>
#include <vector>

#include "p2p/host/host.h"
#include "p2p/relay/relay_service.h"
#include "p2p/relay/relay_transport.h"
#include "p2p/relay/reservations.h"
#include "util/log.h"

namespace lodestash::p2p::relay {

struct RelayOptions {
  // The hop service's limits (it runs while the host's relay switch is on).
  RelayResources resources;
  // Relays to hold reservations with (none: no reservations).
  std::vector<AddrInfo> staticRelays;
  ReservationOptions reservation;
  // Called with the circuit addresses whenever the reservations change.
  Reservations::Callback onReservations;
};

struct Attached {
  std::shared_ptr<RelayTransport> transport;
  std::shared_ptr<RelayService> service;
  std::shared_ptr<Reservations> reservations;  // null without static relays
};

// Adds the relay transport (listening on /p2p-circuit), the hop service and,
// with static relays, the reservations. `identityKey` is the host's 64-byte
// key. Fails when the transport cannot be added (the host is closed).
util::Result<Attached> Attach(Host& host, Bytes identityKey, RelayOptions opts, util::Log log);

}  // namespace lodestash::p2p::relay
