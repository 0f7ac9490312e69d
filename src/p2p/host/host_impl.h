// The host's internals, shared by host*.cpp. Not part of the API.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "p2p/core/multistream.h"
#include "p2p/host/handler_pool.h"
#include "p2p/host/early_stream_gate.h"
#include "p2p/host/host.h"
#include "p2p/host/identify.h"
#include "p2p/host/upgrader.h"
#include "p2p/transport/tcp_transport.h"
#include "p2p/yamux/yamux_session.h"
#include "util/log_limiter.h"
#include "util/thread_annotations.h"

namespace lodestash::p2p {

inline constexpr util::Duration kNegotiationTimeout = std::chrono::seconds(10);
inline constexpr util::Duration kIdentifyTimeout = std::chrono::seconds(10);

inline int64_t Ticks(util::Clock::time_point t) { return t.time_since_epoch().count(); }

// The key under which connections from one source are counted: the IPv4
// address, or the /64 of an IPv6 address (what one party usually holds).
std::string SourceKey(const Multiaddr& remote);

// How a connection came to be, for the one way connections enter the table
// (HostImpl::addConn).
struct ConnRole {
  bool initiator = false;  // security initiator and yamux client
  bool outbound = false;   // this side dialled
  ConnKind kind = ConnKind::Direct;
  bool limited = false;
  ConnLimit limit;
};

// One live, upgraded connection.
struct HostConn {
  uint64_t id = 0;
  PeerId peer;
  Multiaddr remoteAddr;
  Multiaddr localAddr;  // empty for relayed connections
  std::string source;   // SourceKey(remoteAddr)
  bool outbound = false;
  bool initiator = false;
  // Set once, except that an accepted connection that turns out to be a
  // hole punch's is marked so later.
  std::atomic<ConnKind> kind{ConnKind::Direct};
  bool limited = false;
  ConnLimit limit;
  util::Clock::time_point opened{};
  // Last stream opened on it or handler run for it (steady clock ticks).
  std::atomic<int64_t> lastActive{0};
  std::shared_ptr<YamuxSession> session;
  EarlyStreamGate early;  // our streams opened before the remote is ready

  void Touch() { lastActive.store(Ticks(util::Clock::now())); }
};
using HostConnPtr = std::shared_ptr<HostConn>;

// The stream handed to applications: a yamux stream plus what was agreed.
class HostStream final : public Stream {
 public:
  HostStream(YamuxStreamPtr s, HostConnPtr conn, std::string protocol)
      : s_(std::move(s)),
        conn_(std::move(conn)),
        protocol_(std::move(protocol)),
        remoteAddr_(conn_->remoteAddr.ToString()) {}
  // A stream dropped without Close or Reset is closed, so the peer sees its end.
  ~HostStream() override { s_->Close(); }

  util::Result<size_t> Read(const util::Context& ctx, std::span<uint8_t> buf) override {
    return s_->Read(ctx, buf);
  }
  util::Status Write(const util::Context& ctx, ByteView data) override {
    return s_->Write(ctx, data);
  }
  util::Status CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  void Reset() override { s_->Reset(); }
  PeerId RemotePeer() const override { return conn_->peer; }
  std::string Protocol() const override { return protocol_; }
  std::string RemoteAddr() const override { return remoteAddr_; }
  StreamConnStat ConnStat() const override {
    return StreamConnStat{conn_->id, conn_->outbound, conn_->kind == ConnKind::Relayed,
                          conn_->limited};
  }

  const YamuxStreamPtr& yamux() const { return s_; }
  const HostConnPtr& conn() const { return conn_; }

 private:
  YamuxStreamPtr s_;
  HostConnPtr conn_;
  std::string protocol_;
  std::string remoteAddr_;
};

// An inbound stream between its arrival and its handler, holding no thread:
// negotiating its protocol, or (agreed) waiting for data before its handler
// runs again. Listed in HostImpl::waiting_ until it moves on or its deadline
// passes; whoever takes it off the list decides what happens to it.
struct WaitingStream {
  uint64_t id = 0;
  HostConnPtr conn;
  YamuxStreamPtr stream;
  util::Clock::time_point deadline{};
  std::unique_ptr<ListenerNegotiation> negotiation;  // set while negotiating
  std::shared_ptr<HostStream> agreed;                // set once agreed
};
using WaitingPtr = std::shared_ptr<WaitingStream>;

struct HandlerEntry {
  StreamHandler fn;
  StreamHandlerOptions opts;
};

// Owned through a shared_ptr (Host::Create hands out a handle that closes it
// when destroyed): the threads that may run past Close (the event thread when
// Close is called from a callback, pool tasks beyond closeWait, connection
// reader threads) hold a reference, so they never touch freed memory.
class HostImpl final : public Host, public std::enable_shared_from_this<HostImpl> {
 public:
  HostImpl(HostOptions opts, PeerId id, Bytes publicKeyProto);
  ~HostImpl() override;

  // Sets up the security protocols of opts_.security (the TLS certificate
  // among them); called once before Listen.
  util::Status InitSecurity();
  util::Status Listen(int port);
  // The port claimed for this host (see port_claim.h); given back on Close.
  void KeepClaim(int port) { claimedPort_ = port; }

  PeerId ID() const override { return id_; }
  std::vector<Multiaddr> Addrs() const override { return addrs_.Addrs(); }
  int Port() const override { return port_; }
  AddrManager& addrManager() override { return addrs_; }
  using Host::Connect;
  util::Status Connect(const util::Context& ctx, const AddrInfo& info,
                       const ConnectOptions& opts) override;
  using Host::NewStream;
  util::Result<StreamPtr> NewStream(const util::Context& ctx, const PeerId& peer,
                                    const std::vector<std::string>& protocols,
                                    const StreamOptions& opts) override;
  util::Status AddTransport(std::shared_ptr<Transport> transport,
                            std::vector<Multiaddr> listen) override;
  void AddService(std::shared_ptr<HostService> service) override;
  void SetRelayService(bool on) override;
  bool RelayServiceEnabled() const override;
  void RegisterRelayService(std::function<void(bool on)> apply) override;
  using Host::SetStreamHandler;
  void SetStreamHandler(const std::string& protocol, StreamHandler handler,
                        StreamHandlerOptions options) override;
  void RemoveStreamHandler(const std::string& protocol) override;
  void ServeAgainWhenReadable(StreamPtr stream, util::Duration idle) override;
  std::vector<std::string> Protocols() const override;
  Connectedness ConnectednessTo(const PeerId& peer) const override;
  std::vector<PeerConnInfo> Peers() const override;
  void ClosePeer(const PeerId& peer) override;
  util::Result<util::Duration> Ping(const util::Context& ctx, const PeerId& peer) override;
  Peerstore& peerstore() override { return peerstore_; }
  uint64_t SubscribePeerEvents(PeerEventHandler handler) override;
  void UnsubscribePeerEvents(uint64_t id) override;
  const std::vector<AddrInfo>& StaticRelays() const override { return opts_.staticRelays; }
  void Close() override;

 private:
  // Connections (host_conns.cpp).
  void startListener(std::unique_ptr<Listener> l);
  void acceptLoop(Listener* l);
  // Whether an inbound connection from `source` may start its upgrade now
  // (counted if so); may close the least useful connection to make room.
  bool admitInbound(const std::string& source, const std::string& remote);
  void upgradeInbound(RawConn raw);
  // The one way a connection enters the table: starts yamux on the secured
  // channel in the role given and lists the connection.
  util::Result<HostConnPtr> addConn(Upgraded up, const RawConn& raw, const ConnRole& role);
  void removeConn(uint64_t connId);
  // The best open connection: direct or hole-punched first, then relayed
  // without limits, then (with allowLimited) limited ones.
  HostConnPtr bestConn(const PeerId& peer, bool allowLimited, bool directOnly = false) const;
  void maintenanceLoop();

  // Dialling (host_dial.cpp).
  struct DialPrefs {
    bool allowLimited = true;
    bool forceDirect = false;
    std::optional<bool> punchInitiator;
  };
  util::Result<HostConnPtr> connFor(const util::Context& ctx, const PeerId& peer,
                                    const DialPrefs& prefs);
  // Dials `addrs` (ranked already) as the header describes and adds the
  // winner.
  util::Result<HostConnPtr> dialAddrs(const util::Context& ctx, const PeerId& peer,
                                      const std::vector<Multiaddr>& addrs, const DialPrefs& prefs);
  // Waits until a connection to `peer` that is not limited is open.
  util::Result<HostConnPtr> waitDirect(const util::Context& ctx, const PeerId& peer);
  std::shared_ptr<Transport> transportFor(const Multiaddr& addr) const;
  void forgetDialLock(const PeerId& peer);
  // Hole punches in progress: inbound connections from these addresses
  // take the punch's role.
  struct Punch {
    PeerId peer;
    bool initiator = false;
    size_t upgrading = 0;  // matching inbound connections in their upgrade
  };
  std::optional<std::pair<PeerId, bool>> punchRoleFor(const Multiaddr& remote);
  void punchUpgradeDone(const Multiaddr& remote);

  // The connection manager (host_connmgr.cpp).
  // Idle connections above the high-water mark, least useful first.
  void trimConnections(util::Clock::time_point now);
  // The connections that may be closed to make room, least useful first.
  std::vector<HostConnPtr> trimCandidatesLocked(util::Clock::time_point now, bool inGrace) const
      REQUIRES(mu_);
  bool inUseLocked(const HostConn& c) const REQUIRES(mu_);

  // Streams (host_streams.cpp).
  void onInboundStream(const HostConnPtr& conn, YamuxStreamPtr s);
  // Runs `entry` on again once its stream is readable.
  void armReadable(const WaitingPtr& entry);
  void onReadable(const WaitingPtr& entry);
  // One step of a waiting stream on a pool thread: negotiation, or the
  // handler once data has come.
  void advance(const WaitingPtr& entry);
  // Takes `entry` off the waiting list; false when someone else did first.
  bool takeWaiting(const WaitingStream& entry);
  // Runs the protocol's handler on this (pool) thread, or parks the stream
  // until data comes when the protocol asks for that.
  void dispatch(const std::shared_ptr<HostStream>& s, bool fresh);
  void park(const std::shared_ptr<HostStream>& s, util::Duration idle);
  // Resets waiting streams past their deadline.
  void sweepWaiting(util::Clock::time_point now);
  // Per-peer budget of pool tasks serving a peer's streams. A stream whose
  // peer is at its budget waits (deferred_) for one of the peer's tasks to
  // end.
  bool admitTaskLocked(const PeerId& peer) REQUIRES(mu_);
  void endTask(const PeerId& peer);
  // Runs advance(entry) on the pool; its task is counted already.
  void runAdmitted(const WaitingPtr& entry);
  bool admitProtocol(const std::string& protocol, const PeerId& peer,
                     const StreamHandlerOptions& o);
  void endProtocol(const std::string& protocol, const PeerId& peer);
  util::Result<StreamPtr> openOn(const util::Context& ctx, const HostConnPtr& conn,
                                 const std::vector<std::string>& protocols);
  // Records what the remote saw of us on `conn` (identify's observedAddr).
  void noteObserved(const HostConn& conn, const Multiaddr& observed);

  // Identify and ping (host_identify.cpp). At most kMaxIdentifying
  // identify requests run at once; the connections beyond wait their turn.
  static constexpr size_t kMaxIdentifying = 16;
  void registerBuiltins();
  void scheduleIdentify(HostConnPtr conn);
  void runIdentify(HostConnPtr conn);
  void identifyDone();
  void identifyPeer(HostConnPtr conn);
  IdentifyInfo localIdentify(const std::string& observedAddr) const;

  // Events (host.cpp).
  void emit(PeerEvent ev);
  void eventLoop();

  HostOptions opts_;
  const HostLimits& lim_ = opts_.limits;
  const PeerId id_;
  const Bytes publicKeyProto_;
  SecurityOptions security_;  // set by InitSecurity, then read-only
  int port_ = 0;
  int claimedPort_ = 0;  // the port claimed for this host, or 0
  util::Context ctx_;
  util::CancelFunc cancel_;
  // Lines a remote peer can trigger go through here.
  util::LogLimiter limited_;
  std::shared_ptr<BufferBudget> buffers_;
  Peerstore peerstore_;
  AddrManager addrs_;
  HandlerPool pool_;
  std::shared_ptr<TcpTransport> tcp_ = std::make_shared<TcpTransport>();
  // Joined by Close, or detached when Close runs on that very thread (the
  // event thread holds a reference to the host for that case).
  std::thread maintenanceThread_, eventThread_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<PeerId, HostConnPtr> conns_ GUARDED_BY(mu_);
  std::map<std::string, size_t> connsPerSource_ GUARDED_BY(mu_);
  std::map<std::string, HandlerEntry> handlers_ GUARDED_BY(mu_);
  std::map<uint64_t, PeerEventHandler> subscribers_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Transport>> transports_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Listener>> listeners_ GUARDED_BY(mu_);
  std::vector<std::thread> acceptThreads_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<HostService>> services_ GUARDED_BY(mu_);
  std::multimap<Multiaddr, Punch> punches_ GUARDED_BY(mu_);
  // Dials in progress that end when a direct connection to their peer comes
  // up some other way (id, callback); addConn calls them.
  std::multimap<PeerId, std::pair<uint64_t, std::function<void()>>> directWatchers_ GUARDED_BY(mu_);
  uint64_t nextWatch_ GUARDED_BY(mu_) = 1;
  bool relayService_ GUARDED_BY(mu_) = false;
  std::function<void(bool)> relayServiceApply_ GUARDED_BY(mu_);
  std::mutex relaySwitchMu_;  // serialises applying the relay switch
  std::map<PeerId, std::shared_ptr<std::timed_mutex>> dialLocks_ GUARDED_BY(mu_);
  std::deque<PeerEvent> events_ GUARDED_BY(mu_);
  uint64_t nextConnId_ GUARDED_BY(mu_) = 1;
  uint64_t nextSubscriber_ GUARDED_BY(mu_) = 1;
  uint64_t nextWaiting_ GUARDED_BY(mu_) = 1;
  size_t pendingUpgrades_ GUARDED_BY(mu_) = 0;
  std::map<std::string, size_t> pendingPerSource_ GUARDED_BY(mu_);
  size_t runningTasks_ GUARDED_BY(mu_) = 0;  // detached upgrade threads still running
  // Inbound streams negotiating or waiting for data.
  std::map<uint64_t, WaitingPtr> waiting_ GUARDED_BY(mu_);
  std::map<PeerId, size_t> negotiatingPerPeer_ GUARDED_BY(mu_);
  // Pool tasks serving each peer's streams, and their total.
  std::map<PeerId, size_t> tasksPerPeer_ GUARDED_BY(mu_);
  std::map<PeerId, std::deque<WaitingPtr>> deferred_ GUARDED_BY(mu_);
  size_t tasksTotal_ GUARDED_BY(mu_) = 0;
  struct ProtocolLoad {
    size_t total = 0;
    std::map<PeerId, size_t> perPeer;
  };
  std::map<std::string, ProtocolLoad> protocolLoad_ GUARDED_BY(mu_);
  size_t identifying_ GUARDED_BY(mu_) = 0;
  std::deque<HostConnPtr> identifyQueue_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;  // Close is closing the services
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace lodestash::p2p
