// Host: this process's libp2p endpoint. It listens on TCP, upgrades every
// connection (multistream-select, Noise or TLS, yamux), runs identify and ping on
// it, and gives the rest of the program streams by protocol identifier.
//
//   auto host = Host::NewHost(identityKey, 4001, relays, log);
//   (*host)->SetStreamHandler("/lodestash/1.0.0/stat",
//                             [](const util::Context& ctx, StreamPtr s) {...});
//   auto s = (*host)->NewStream(ctx, peer, "/lodestash/1.0.0/stat");
//
// Inbound streams run their handler on a thread of a bounded pool (the
// stream is reset when the pool is saturated). Every method is thread-safe,
// and Close may be called from any thread, a handler or event callback too.
//
// Transports: TCP is built in; other transports (the relay's circuit
// transport) are added with AddTransport and their listeners' connections go
// through the same upgrade and bounds. Every connection has a role in the
// upgrade (security initiator and yamux client, normally the side that
// dialled), a direction (who dialled) and, when a relay caps it, the
// `limited` flag: streams are opened on a limited connection only when the
// opener asks for that (StreamOptions::allowLimited), so a large transfer
// never rides a relay's small budget by accident.
//
// Dialling a peer with several addresses tries them in parallel, each
// started a little after the previous one (or at once when the previous one
// failed), each under its own deadline; the first that completes its upgrade
// wins and the others are cancelled or closed. Direct addresses come before
// circuit addresses.
//
// Everything a remote peer can make the host hold is bounded (HostLimits):
//   - connections being upgraded, in total and per source address, each
//     under a deadline; the accept loop never waits for room, it refuses;
//   - connections: a connection manager trims idle ones above a high-water
//     mark (peers in use are kept) and refuses new inbound ones at a cap;
//   - streams: protocol negotiation holds no thread while the remote is
//     silent and ends at a deadline; handlers run within budgets per peer
//     and per protocol; a handler that waits for its request (or serves
//     several on one stream) holds no thread while the stream is idle;
//   - memory of unread data per connection and for the whole host, queued
//     control frames, and writes to a peer that does not read (yamux);
//   - the peerstore forgets disconnected peers after a time-to-live;
//   - every log line a peer can trigger is rate-limited.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/core/multiaddr.h"
#include "p2p/core/multistream.h"
#include "p2p/core/peer_id.h"
#include "p2p/core/reachability.h"
#include "p2p/core/stream.h"
#include "p2p/host/addr_manager.h"
#include "p2p/host/peerstore.h"
#include "p2p/transport/transport.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"

namespace lodestash::p2p {

inline constexpr const char* kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr const char* kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr const char* kIdentifyProtocolVersion = "ipfs/0.1.0";

// Failure of NewStream when the remote answered "na" to every protocol.
inline const util::Error& ErrProtocolNotSupported = ErrNoProtocol;
// Failure of NewStream/Connect when no address of the peer is known.
inline const util::Error ErrNoAddresses = util::Error::New("no addresses");
// Failure of NewStream with StreamOptions::noDial when no connection is open.
inline const util::Error ErrNotConnected = util::Error::New("not connected");
// Failure of any operation after Close().
inline const util::Error ErrHostClosed = util::Error::New("host closed");
// Failure of NewStream when the only connection to the peer is limited (a
// relayed one under the relay's limits), the opener did not allow that, and
// no direct connection came up within the dial deadline.
inline const util::Error ErrLimitedConn = util::Error::New("limited connection");

// The agent version announced in identify by hosts whose options leave it
// empty: "lodestash/<version>". The program sets its release version at start
// (the p2p layer does not know it); until then "lodestash/dev".
void SetDefaultAgentVersion(std::string agent);
std::string DefaultAgentVersion();

// Limited: the only connections to the peer are limited ones.
enum class Connectedness { NotConnected, Connected, Limited };

// How a connection reaches the peer: dialled or accepted directly, made
// direct by a hole punch, or carried by a relay.
enum class ConnKind { Direct, HolePunched, Relayed };
// "direct", "hole-punched", "relayed".
const char* ConnKindName(ConnKind kind);

// One live connection to a peer.
struct PeerConnInfo {
  PeerId peer;
  std::string remoteAddr;  // multiaddr text of the connection's remote end
  bool outbound = false;   // this side dialled
  uint64_t id = 0;         // unique within the host
  ConnKind kind = ConnKind::Direct;
  bool limited = false;  // a relay limits its duration or data
};

// Connection events, delivered in order on one host thread. Connected fires
// when a peer's first connection is up; Identified after identify from that
// peer completed (protocols holds its full list); Disconnected when its last
// connection closed. Callbacks must not block for long (Close waits for the
// one running); they may call any Host method, Close included.
//
// Each event names the connection it is about: Connected the first one,
// Identified the one identify ran on (identify runs on every connection, so
// a peer's later connections bring further Identified events), Disconnected
// the last one.
struct PeerEvent {
  enum class Kind { Connected, Identified, Disconnected };
  Kind kind;
  PeerId peer;
  std::vector<std::string> protocols;  // Identified only
  std::string remoteAddr;              // that connection's remote end
  uint64_t connId = 0;
  ConnKind connKind = ConnKind::Direct;
  bool limited = false;
  bool outbound = false;
};
using PeerEventHandler = std::function<void(const PeerEvent&)>;

// Serves one inbound stream on a pool thread. `ctx` ends when the host
// closes: a handler blocked on anything else should watch it, and return
// soon after it ends. Close waits HostOptions::closeWait for running
// handlers, then goes on without them; the stream stays valid for as long as
// the handler holds it, but a handler still running then must not use the
// Host (which its owner may destroy). A handler that throws has its stream
// reset and the exception logged; the host goes on.
using StreamHandler = std::function<void(const util::Context& ctx, StreamPtr stream)>;

// How the host runs the handler of one protocol.
struct StreamHandlerOptions {
  // Start the handler only once the remote has sent something (or ended its
  // side): right for protocols whose opener speaks first. A stream that
  // stays silent holds no thread, and is reset after `idleTimeout`.
  bool waitForData = false;
  util::Duration idleTimeout = std::chrono::seconds(60);
  // Streams of this protocol queued or running at once, in total and per
  // remote peer; 0 leaves only the host's own budgets. Streams beyond are
  // reset.
  size_t maxInFlight = 0;
  size_t maxInFlightPerPeer = 0;
};

// How NewStream may use the connections to a peer.
struct StreamOptions {
  // Open the stream on a limited connection when there is no other (small
  // control protocols: identify, hole punching, relay messages). Without it
  // NewStream dials or waits for a direct connection, and fails with
  // ErrLimitedConn when none comes within the dial deadline.
  bool allowLimited = false;
  // Use only a connection that is open already; never dial.
  bool noDial = false;
};

// How Connect reaches a peer.
struct ConnectOptions {
  // A direct connection even when a relayed one is open: circuit addresses
  // are not dialled and limited connections do not count.
  bool forceDirect = false;
  // A hole punch (implies forceDirect): every address is dialled at once
  // from the listening port, and the upgrade runs as initiator (true) or
  // responder (false) whichever side the TCP handshake ends up on. For the
  // duration of the call, a connection that the listener accepts from one
  // of these addresses is upgraded in the same role. The connection is
  // reported as ConnKind::HolePunched.
  std::optional<bool> holePunchInitiator;
};

// Something that runs on top of the host (the relay service, hole punching,
// AutoNAT, port mapping) and must stop before the host's connections close.
class HostService {
 public:
  virtual ~HostService() = default;
  // Stops the service; called once by Host::Close, on the thread calling it.
  virtual void Close() = 0;
};

// Bounds on what remote peers can make the host hold; every one has a
// default suited to a box on the open internet.
struct HostLimits {
  // Inbound connections in their upgrade (security and muxer handshakes),
  // in total and from one source address (an IPv4 address, or an IPv6 /64);
  // connections beyond are closed at once. Each upgrade has upgradeTimeout.
  size_t maxPendingUpgrades = 64;
  size_t maxPendingUpgradesPerAddr = 8;
  util::Duration upgradeTimeout = std::chrono::seconds(10);

  // Connection manager: above connHighWater connections, idle ones are
  // closed (least useful first) down to connLowWater. Connections younger
  // than connGracePeriod, and peers in use (an outbound stream of ours or a
  // handler serving them) are kept. At maxConnections a new inbound
  // connection replaces the least useful idle one, or is refused.
  size_t connLowWater = 160;
  size_t connHighWater = 192;
  size_t maxConnections = 256;
  util::Duration connGracePeriod = std::chrono::seconds(20);

  // Protocol negotiation of an inbound stream must end within this; a peer
  // may have at most maxNegotiatingPerPeer inbound streams negotiating.
  util::Duration negotiationTimeout = std::chrono::seconds(10);
  size_t maxNegotiatingPerPeer = 128;
  // Inbound streams of one peer queued for or running a handler. When the
  // pool is three quarters busy, a peer holding a quarter of this already
  // gets no more.
  size_t maxHandlersPerPeer = 32;

  // Unread data held for one connection and for all connections together;
  // a stream whose data would pass either is reset.
  size_t maxBufferedPerConn = 16 << 20;
  size_t maxBufferedTotal = 256 << 20;
  // A connection write stuck this long ends the connection; a stream's
  // write waiting this long for the remote to take data fails.
  util::Duration connWriteTimeout = std::chrono::seconds(10);
  util::Duration streamWriteTimeout = std::chrono::seconds(30);

  // The peerstore forgets a peer this long after its last connection closed
  // (or after it was last heard of, never connected), and keeps at most
  // maxPeerstorePeers disconnected peers.
  util::Duration peerstoreTtl = std::chrono::minutes(30);
  size_t maxPeerstorePeers = 4096;

  // Log lines a peer can trigger: each kind passes logBurst lines at once,
  // then one per logInterval, with a count of the lines held back.
  size_t logBurst = 10;
  util::Duration logInterval = std::chrono::seconds(1);
};

struct HostOptions {
  // 64-byte Ed25519 private key (32-byte seed followed by the public key).
  Bytes identityKey;
  // IPv4 address to listen on: "0.0.0.0" (every interface) or "127.0.0.1".
  std::string listenIp = "0.0.0.0";
  // TCP port. With claimPort, the preferred port of the lock-file claim
  // (first free of ten); without it, the port used as is (0 = ephemeral).
  int port = 0;
  bool claimPort = false;
  // Peers to hold relay reservations with (kept for the relay client).
  std::vector<AddrInfo> staticRelays;
  util::Log log;
  // Identify agent version; empty gives DefaultAgentVersion().
  std::string agentVersion;
  // Threads running inbound stream handlers, and how many streams may wait
  // for one of them before new inbound streams are reset.
  size_t handlerThreads = 128;
  size_t handlerQueue = 1024;
  // Security protocols ("/noise", "/tls/1.0.0"): proposed in this order
  // when dialling, accepted when dialled.
  std::vector<std::string> security = {"/noise", "/tls/1.0.0"};
  // Deadline for dialling one peer (all its addresses) and upgrading.
  util::Duration dialTimeout = std::chrono::seconds(10);
  // Parallel dialling: the next address starts this long after the previous
  // one (at once when all running ones failed), at most dialParallel run at
  // once, and each connects within dialAttemptTimeout.
  util::Duration dialStagger = std::chrono::milliseconds(250);
  size_t dialParallel = 8;
  util::Duration dialAttemptTimeout = std::chrono::seconds(5);
  // The address manager's settings (observed address threshold, ...).
  AddrManagerOptions addrs;
  // How long Close waits for stream handlers still running after their
  // context ended, before it goes on without them.
  util::Duration closeWait = std::chrono::seconds(5);
  HostLimits limits;
};

class Host {
 public:
  // Builds the host of a box: claims a port through the lock files in the
  // temp directory (preferredPort, then the next nine; "p2p port %d was
  // already in use, using %d instead"), listens on /ip4/0.0.0.0/tcp/<port>.
  // The NAT traversal parts live above the host: p2p::NewBoxHost
  // (p2p/stack) is this with them attached.
  // Errors: "no free p2p port found in range %d-%d", "create libp2p host: %w".
  static util::Result<std::unique_ptr<Host>> NewHost(Bytes identityKey64, int preferredPort,
                                                     std::vector<AddrInfo> staticRelays,
                                                     util::Log log);
  // Builds a host from explicit options (tests and tools: 127.0.0.1, port 0).
  static util::Result<std::unique_ptr<Host>> Create(HostOptions opts);

  virtual ~Host() = default;

  virtual PeerId ID() const = 0;
  // The advertised addresses (addrManager().Addrs()): concrete listen
  // addresses (one per local IPv4 interface, 127.0.0.1 included, when
  // listening on 0.0.0.0), mapped, confirmed observed and relay addresses.
  virtual std::vector<Multiaddr> Addrs() const = 0;
  // The TCP port actually listened on.
  virtual int Port() const = 0;
  // Where the host's addresses come from, with change events.
  virtual AddrManager& addrManager() = 0;

  // Connects to the peer (reusing an existing connection, a limited one
  // included unless opts say otherwise) after adding info.addrs to the
  // peerstore; dials the known addresses as the header describes.
  virtual util::Status Connect(const util::Context& ctx, const AddrInfo& info,
                               const ConnectOptions& opts) = 0;
  util::Status Connect(const util::Context& ctx, const AddrInfo& info) {
    return Connect(ctx, info, ConnectOptions{});
  }
  // Opens a stream, connecting first when needed, and negotiates the first
  // protocol of `protocols` the remote accepts.
  virtual util::Result<StreamPtr> NewStream(const util::Context& ctx, const PeerId& peer,
                                            const std::vector<std::string>& protocols,
                                            const StreamOptions& opts) = 0;
  util::Result<StreamPtr> NewStream(const util::Context& ctx, const PeerId& peer,
                                    const std::vector<std::string>& protocols) {
    return NewStream(ctx, peer, protocols, StreamOptions{});
  }
  util::Result<StreamPtr> NewStream(const util::Context& ctx, const PeerId& peer,
                                    const std::string& protocol, const StreamOptions& opts = {}) {
    return NewStream(ctx, peer, std::vector<std::string>{protocol}, opts);
  }

  // Adds a transport: addresses it can dial become reachable, and it listens
  // on `listen` (its connections are upgraded like TCP's). Fails when
  // listening fails or the host is closed.
  virtual util::Status AddTransport(std::shared_ptr<Transport> transport,
                                    std::vector<Multiaddr> listen) = 0;
  // Keeps `service` with the host; Close closes the services, the last
  // added first, before it closes the connections.
  virtual void AddService(std::shared_ptr<HostService> service) = 0;

  // The relay hop service, switched at run time: AutoNAT turns it on while
  // the host is publicly reachable, configuration may force it on. The relay
  // room registers what applies the switch (RegisterRelayService, called now
  // with the current state and on every change, not under any host lock);
  // without one, SetRelayService only records the state. Off by default.
  virtual void SetRelayService(bool on) = 0;
  virtual bool RelayServiceEnabled() const = 0;
  virtual void RegisterRelayService(std::function<void(bool on)> apply) = 0;

  // Registers (or replaces) the handler of an inbound protocol. Handlers are
  // announced in identify; register them before connecting to peers.
  virtual void SetStreamHandler(const std::string& protocol, StreamHandler handler,
                                StreamHandlerOptions options) = 0;
  void SetStreamHandler(const std::string& protocol, StreamHandler handler) {
    SetStreamHandler(protocol, std::move(handler), StreamHandlerOptions{});
  }
  // For handlers that serve several requests on one stream: after serving
  // one, a handler hands its (inbound) stream back and returns. When the
  // remote sends more or ends its side, the host calls the protocol's
  // current handler again with the same stream, under the usual budgets;
  // meanwhile the stream holds no thread. A stream silent for `idle` is
  // reset, and so is one whose protocol lost its handler.
  virtual void ServeAgainWhenReadable(StreamPtr stream, util::Duration idle) = 0;
  virtual void RemoveStreamHandler(const std::string& protocol) = 0;
  // The protocols with a handler, sorted.
  virtual std::vector<std::string> Protocols() const = 0;

  // Connected with a connection that is not limited, Limited with only
  // limited ones.
  virtual Connectedness ConnectednessTo(const PeerId& peer) const = 0;
  // One entry per open connection.
  virtual std::vector<PeerConnInfo> Peers() const = 0;
  // Closes every connection to the peer.
  virtual void ClosePeer(const PeerId& peer) = 0;

  // Round-trip time to the peer over /ipfs/ping/1.0.0 (connecting if needed).
  virtual util::Result<util::Duration> Ping(const util::Context& ctx, const PeerId& peer) = 0;

  virtual Peerstore& peerstore() = 0;

  // Returns a subscription id for UnsubscribePeerEvents.
  virtual uint64_t SubscribePeerEvents(PeerEventHandler handler) = 0;
  virtual void UnsubscribePeerEvents(uint64_t id) = 0;

  virtual const std::vector<AddrInfo>& StaticRelays() const = 0;

  // Whether the internet can reach this host, as AutoNAT last decided
  // (Unknown until it has). The AutoNAT client sets it; status reports and
  // the AutoNAT server (which stops serving while Private) read it.
  Reachability LocalReachability() const { return reachability_.load(); }
  void SetLocalReachability(Reachability r) { reachability_.store(r); }

  // Ends every handler's context, stops listening, closes every connection,
  // waits for the host's own threads and up to closeWait for stream handlers
  // (not for the handler or event callback Close is called from), then drops
  // the registered handlers and subscribers. Afterwards no handler or event
  // callback starts, and operations fail with ErrHostClosed. Safe from any
  // thread; a second call returns at once. Destroying the host closes it.
  // The port lock stays (it goes stale when the process exits), so a later
  // host in this process takes the next port.
  virtual void Close() = 0;

 private:
  std::atomic<Reachability> reachability_{Reachability::Unknown};
};

}  // namespace lodestash::p2p
