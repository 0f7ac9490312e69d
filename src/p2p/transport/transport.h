// Transport: how the host reaches peers and is reached by them. Each
// transport turns some multiaddrs into raw (not yet secured) connections:
// TCP dials and listens on /ip4|ip6|dns*/tcp addresses; the relay transport
// (p2p/relay) dials /…/p2p/<relay>/p2p-circuit/p2p/<peer> through a relay and
// accepts the connections relays bring in. The host secures and multiplexes
// what a transport returns, whichever transport it was.
//
//   std::shared_ptr<Transport> tcp = std::make_shared<TcpTransport>();
//   if (tcp->CanDial(addr)) auto raw = tcp->Dial(ctx, addr, peer);
//
// Implementations are thread-safe: the host dials several addresses at once
// and accepts on every listener from its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "p2p/core/conn.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "util/context.h"
#include "util/error.h"

namespace lodestash::p2p {

inline const util::Error ErrListenerClosed = util::Error::New("listener closed");

// What a relay lets a relayed connection carry before it ends it. Zero means
// no limit on that axis.
struct ConnLimit {
  uint32_t durationSeconds = 0;
  uint64_t dataBytes = 0;  // in each direction
  bool operator==(const ConnLimit&) const = default;
};

// A connection as a transport hands it over, before the security handshake.
struct RawConn {
  ConnPtr conn;
  Multiaddr local;   // our end; empty when the transport has none (relayed)
  Multiaddr remote;  // the remote end: ip/tcp, or the circuit address it came over
  // The peer on the other end when the transport was told (a relay names
  // who connects); the handshake must then prove that identity.
  PeerId peer;
  // A relayed connection carries the relay's limit; `limited` says the relay
  // set one, so the host only opens streams on it when asked to.
  bool relayed = false;
  bool limited = false;
  ConnLimit limit;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. Fails with ErrListenerClosed after Close,
  // with the context's error when ctx ends first.
  virtual util::Result<RawConn> Accept(const util::Context& ctx) = 0;
  // The bound address (with the real port), or the circuit marker.
  virtual Multiaddr Addr() const = 0;
  // Stops accepting and wakes every Accept. Safe from any thread, repeatable.
  virtual void Close() = 0;
};

struct TransportDialOptions {
  // The peer the connection is for (a relay needs it; TCP ignores it).
  PeerId peer;
  // Dial from the listening port and fail rather than fall back to another
  // one: a hole punch must leave from the port the peer was told about.
  bool requireListenPort = false;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // A short name for logs ("tcp", "circuit").
  virtual std::string_view Name() const = 0;
  // Whether Dial can try this address (its form, not whether it answers).
  virtual bool CanDial(const Multiaddr& addr) const = 0;
  // Opens a raw connection to `addr`. Fails with the transport's error, or
  // the context's when ctx ends first. The caller owns the connection.
  virtual util::Result<RawConn> Dial(const util::Context& ctx, const Multiaddr& addr,
                                     const TransportDialOptions& opts) = 0;
  // Whether Listen can take this address.
  virtual bool CanListen(const Multiaddr& addr) const = 0;
  // Starts listening. The transport may remember the listener's port (TCP
  // dials from it, so a NAT maps one external port for both directions).
  virtual util::Result<std::unique_ptr<Listener>> Listen(const Multiaddr& addr) = 0;
};

}  // namespace lodestash::p2p
