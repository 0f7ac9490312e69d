// The box's libp2p host: the host (Host::NewHost, Host::Create) with the
// NAT traversal parts attached, in one place for every program that runs a
// box-like host (the box, `get`, the center's auditor, p2pctl).
//
//   auto host = p2p::NewBoxHost(identityKey, 4001, staticRelays, log);
//
// Attached: the circuit relay transport (circuit addresses can be dialled,
// relays can bring connections in), the relay hop service (off until the
// host's relay switch is turned on), reservations with every static relay
// (when there are any), hole punching, and AutoNAT: a server that dials
// peers back at their observed address, and a client whose reachability
// decision turns the relay service on while the host is publicly reachable
// and off otherwise; and port mapping of the listen port on the NAT gateway
// (UPnP IGD or NAT-PMP; none found is the normal quiet case), its external
// address advertised while the mapping lives. Everything attached closes
// with the host.
#pragma once

#include <memory>
#include <vector>

#include "p2p/autonat/autonat_client.h"
#include "p2p/autonat/autonat_server.h"
#include "p2p/dcutr/hole_puncher.h"
#include "p2p/nat/port_mapper.h"
#include "p2p/host/host.h"
#include "p2p/relay/relay.h"
#include "util/log.h"

namespace lodestash::p2p {

struct NatTraversalOptions {
  relay::RelayResources relayResources;
  relay::ReservationOptions reservation;
  dcutr::HolePunchOptions holePunch;
  // Told of the circuit addresses whenever the reservations change.
  relay::Reservations::Callback onReservations;
  // Told when a relayed connection got a direct one.
  dcutr::HolePuncher::DirectCallback onDirect;
  // AutoNAT server and client; the client switches the relay service. Off
  // for hosts that switch the relay service themselves.
  bool autonat = true;
  AutoNATServerOptions autonatServer;
  AutoNATClientOptions autonatClient;  // its relayService is set here
  // Port mapping of the host's listen port; its mapped address goes to the
  // address manager (onMapped and port are set here).
  bool portMapping = true;
  PortMapperOptions portMap;
};

// Attaches the parts above to `host` (its static relays are the relays to
// reserve with). `identityKey` is the host's 64-byte key. Fails when the
// host is closed, or when AutoNAT's dial-back identity cannot be made.
util::Status AttachNatTraversal(Host& host, Bytes identityKey, NatTraversalOptions opts,
                                util::Log log);

// Host::NewHost (port claim, 0.0.0.0) with NAT traversal attached. Errors as
// Host::NewHost's; a failure to attach is "create libp2p host: %w".
util::Result<std::unique_ptr<Host>> NewBoxHost(Bytes identityKey64, int preferredPort,
                                               std::vector<AddrInfo> staticRelays, util::Log log);

}  // namespace lodestash::p2p
