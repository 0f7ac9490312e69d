/*
 * Adds circuit relay to a host in order: the transport, whose failure ends Attach before anything
 * else is created, then the hop service, then reservations if static relays were given.
 */
#include "p2p/relay/relay.h"

namespace lodestash::p2p::relay {

util::Result<Attached> Attach(Host& host, Bytes identityKey, RelayOptions opts, util::Log log) {
  Attached a;
  a.transport = std::make_shared<RelayTransport>(host, log);
  LS_TRY_STATUS(host.AddTransport(a.transport, {CircuitListenAddr()}));
  a.service = RelayService::Attach(host, std::move(identityKey), opts.resources, log);
  if (!opts.staticRelays.empty()) {
    a.reservations = Reservations::Attach(host, std::move(opts.staticRelays), opts.reservation, log,
                                          std::move(opts.onReservations));
  }
  return a;
}

}  // namespace lodestash::p2p::relay
