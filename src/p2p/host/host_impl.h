// The host's internals, shared by host*.cpp. Not part of the API.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "p2p/host/handler_pool.h"
#include "p2p/host/early_stream_gate.h"
#include "p2p/host/host.h"
#include "p2p/host/identify.h"
#include "p2p/transport/tcp_transport.h"
#include "p2p/yamux/yamux_session.h"

namespace lodestash::p2p {

inline constexpr util::Duration kNegotiationTimeout = std::chrono::seconds(10);
inline constexpr util::Duration kIdentifyTimeout = std::chrono::seconds(10);
inline constexpr util::Duration kUpgradeTimeout = std::chrono::seconds(15);
// Inbound connections being upgraded at once; more wait in the kernel backlog.
inline constexpr size_t kMaxPendingUpgrades = 64;

// One live, upgraded connection.
struct HostConn {
  uint64_t id = 0;
  PeerId peer;
  Multiaddr remoteAddr;
  bool outbound = false;
  std::shared_ptr<YamuxSession> session;
  EarlyStreamGate early;  // our streams opened before the remote is ready
};
using HostConnPtr = std::shared_ptr<HostConn>;

// The stream handed to applications: a yamux stream plus what was agreed.
class HostStream final : public Stream {
 public:
  HostStream(YamuxStreamPtr s, PeerId peer, std::string protocol, std::string remoteAddr)
      : s_(std::move(s)),
        peer_(std::move(peer)),
        protocol_(std::move(protocol)),
        remoteAddr_(std::move(remoteAddr)) {}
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
  PeerId RemotePeer() const override { return peer_; }
  std::string Protocol() const override { return protocol_; }
  std::string RemoteAddr() const override { return remoteAddr_; }

 private:
  YamuxStreamPtr s_;
  PeerId peer_;
  std::string protocol_;
  std::string remoteAddr_;
};

// Owned through a shared_ptr (Host::Create hands out a handle that closes it
// when destroyed): the threads that may run past Close (the event thread when
// Close is called from a callback, pool tasks beyond closeWait, connection
// reader threads) hold a reference, so they never touch freed memory.
class HostImpl final : public Host, public std::enable_shared_from_this<HostImpl> {
 public:
  HostImpl(HostOptions opts, PeerId id, Bytes publicKeyProto);
  ~HostImpl() override;

  util::Status Listen(int port);
  // The port claimed for this host (see port_claim.h); given back on Close.
  void KeepClaim(int port) { claimedPort_ = port; }

  PeerId ID() const override { return id_; }
  std::vector<Multiaddr> Addrs() const override;
  int Port() const override { return port_; }
  util::Status Connect(const util::Context& ctx, const AddrInfo& info) override;
  using Host::NewStream;
  util::Result<StreamPtr> NewStream(const util::Context& ctx, const PeerId& peer,
                                    const std::vector<std::string>& protocols) override;
  void SetStreamHandler(const std::string& protocol, StreamHandler handler) override;
  void RemoveStreamHandler(const std::string& protocol) override;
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
  void acceptLoop();
  void upgradeInbound(std::unique_ptr<TcpConn> raw);
  util::Result<HostConnPtr> dial(const util::Context& ctx, const PeerId& peer,
                                 const Multiaddr& addr);
  util::Result<HostConnPtr> addConn(ConnPtr secured, PeerId peer, Multiaddr remote, bool outbound);
  void removeConn(uint64_t connId);
  HostConnPtr bestConn(const PeerId& peer) const;
  util::Result<HostConnPtr> connFor(const util::Context& ctx, const PeerId& peer);
  void maintenanceLoop();

  // Streams (host_streams.cpp).
  void onInboundStream(const HostConnPtr& conn, YamuxStreamPtr s);
  void serveInbound(const HostConn& conn, const YamuxStreamPtr& s);
  util::Result<StreamPtr> openOn(const util::Context& ctx, const HostConnPtr& conn,
                                 const std::vector<std::string>& protocols);

  // Identify and ping (host_identify.cpp).
  void registerBuiltins();
  void identifyPeer(HostConnPtr conn);
  IdentifyInfo localIdentify(const std::string& observedAddr) const;

  // Events (host.cpp).
  void emit(PeerEvent ev);
  void eventLoop();

  HostOptions opts_;
  const PeerId id_;
  const Bytes publicKeyProto_;
  int port_ = 0;
  int claimedPort_ = 0;  // the port claimed for this host, or 0
  util::Context ctx_;
  util::CancelFunc cancel_;
  Peerstore peerstore_;
  HandlerPool pool_;
  std::unique_ptr<TcpListener> listener_;
  // Joined by Close, or detached when Close runs on that very thread (the
  // event thread holds a reference to the host for that case).
  std::thread acceptThread_, maintenanceThread_, eventThread_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  // All guarded by mu_.
  std::multimap<PeerId, HostConnPtr> conns_;
  std::map<std::string, StreamHandler> handlers_;
  std::map<uint64_t, PeerEventHandler> subscribers_;
  std::map<PeerId, std::shared_ptr<std::timed_mutex>> dialLocks_;
  std::deque<PeerEvent> events_;
  uint64_t nextConnId_ = 1, nextSubscriber_ = 1;
  size_t pendingUpgrades_ = 0;
  size_t runningTasks_ = 0;  // detached upgrade threads still running
  bool closed_ = false;
};

}  // namespace lodestash::p2p
