// The AutoNAT v1 server: a peer asks to be dialled back to learn whether the
// internet can reach it. The server answers one DIAL per stream:
//
//   1. The request must be a DIAL with peer info; a peer ID in it must be the
//      stream's peer (E_BAD_REQUEST otherwise).
//   2. The address the requester is seen from (the connection's remote end)
//      must be a public IP, not one of ours, and not through a relay
//      (E_DIAL_REFUSED otherwise).
//   3. Only that IP is ever dialled: the observed address first, then each
//      requested IP/TCP address with its IP replaced by the observed one, at
//      most maxDialAddrs, without duplicates. So a request naming a third
//      party's address can never aim our dials at it.
//   4. Rate limits: maxPerPeer requests per peer and maxTotal in all per
//      window (E_DIAL_REFUSED "too many dials"); the handler budget bounds how
//      many requests are served at once.
//   5. The dial-back (DialBacker) within dialTimeout: OK with the address
//      that connected, or E_DIAL_ERROR.
//
// While the host itself is Private (Host::LocalReachability), every request
// is refused: an unreachable server's dials prove little.
//
// Everything a requester sends is bounded (one message of at most 4 KiB,
// read within requestTimeout) and every line it can cause is rate-limited.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "p2p/autonat/autonat_message.h"
#include "p2p/autonat/dial_back.h"
#include "p2p/host/host.h"
#include "util/context.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace lodestash::p2p {

struct AutoNATServerOptions {
  size_t maxPerPeer = 3;
  size_t maxTotal = 30;
  util::Duration window = std::chrono::minutes(1);
  util::Duration requestTimeout = std::chrono::seconds(30);
  util::Duration dialTimeout = std::chrono::seconds(15);
  size_t maxDialAddrs = 16;
  // Requests served at once, in total and per peer (beyond: stream reset).
  size_t maxInFlight = 8;
  size_t maxInFlightPerPeer = 2;
  // Serve requesters seen from private addresses, and dial private
  // addresses back (LANs and tests on loopback). The requester's observed
  // IP is still the only one dialled.
  bool allowPrivateAddrs = false;
  util::Log log;
  // The clock of the rate limits (tests pass a fake one).
  std::function<util::Clock::time_point()> now;
};

// Why a request cannot be served, or the addresses to dial back.
struct DialBackPlan {
  std::vector<Multiaddr> addrs;  // empty: refused, see `refusal`
  std::string refusal;
};
// Step 2 and 3 above, without I/O. `ownIps` are this host's IPs.
DialBackPlan PlanDialBack(const Multiaddr& observed, const std::vector<Multiaddr>& requested,
                          const std::set<std::string>& ownIps, size_t maxAddrs,
                          bool allowPrivateAddrs);

class AutoNATServer {
 public:
  // Registers the /libp2p/autonat/1.0.0 handler on `host`. The host must
  // outlive the server; the server must be destroyed before the host closes.
  static std::unique_ptr<AutoNATServer> Start(Host& host, std::shared_ptr<DialBacker> dialer,
                                              AutoNATServerOptions opts = {});
  // Removes the handler. Requests being served finish on their own (they
  // hold what they use).
  ~AutoNATServer();

  struct State;  // shared with running handlers

 private:
  AutoNATServer(Host& host, std::shared_ptr<State> state) : host_(host), state_(std::move(state)) {}
  Host& host_;
  std::shared_ptr<State> state_;
};

}  // namespace lodestash::p2p
