// The center's own peer-to-peer side: its libp2p host with the official
// nodes as static relays, the advertised bootstrap address, mDNS, the DHT and
// the auditor task. The `center` command installs StartAuditorHost as the
// center's auditor starter (server_auditor_hook.h).
#pragma once

#include <memory>

#include "center/server_auditor_hook.h"
#include "util/context.h"

namespace lodestash::center {

// Start-up steps 10 to 14 of the center, in order, each logged as the
// operator expects:
//  - the host on opts.p2pPort (claimed through the port lock files, first
//    free of ten; 0 takes any free port without a claim, for tests), with the
//    official nodes of opts.server's roster as static relays. The host keeps
//    them for the relay client and connects to each in the background so that
//    the DHT has peers to start from; relay reservations themselves are not
//    made. Failure: "warning: auditor libp2p host unavailable, running without
//    live verification: %v", and null is returned.
//  - opts.externalAddr: advertised through the bootstrap route when it parses.
//  - mDNS ("warning: auditor mDNS unavailable: %v" when it cannot start).
//  - the DHT ("warning: auditor dht unavailable, running without live
//    verification: %v": the host then runs without an auditor).
//  - the auditor's Run on its own thread, with its remembered repairs in
//    "auditor_repairs.json" in the data directory. Its first pass starts once
//    the connections to the official nodes were tried (and the DHT took one
//    of them into its table, 10 s at most), so that it does not judge
//    providers through a DHT that knows no peer yet.
// Everything ends when ctx ends or the runtime is closed (which waits for the
// auditor's pass to stop, then closes mDNS, the DHT and the host). opts.ledger
// and opts.server must outlive the runtime.
std::unique_ptr<AuditorRuntime> StartAuditorHost(const util::Context& ctx,
                                                 AuditorStartOptions opts);

}  // namespace lodestash::center
