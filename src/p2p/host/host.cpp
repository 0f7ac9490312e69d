// Host construction, addresses, handler table, events and shutdown. The
// connection and stream machinery is in host_conns.cpp and host_streams.cpp.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "p2p/host/host_impl.h"
#include "p2p/core/keys.h"
#include "p2p/host/port_claim.h"
#include "platform/platform.h"
#include "util/format.h"

namespace lodestash::p2p {

namespace {
std::mutex agentMu;
std::string agentVersion = "lodestash/dev";  // guarded by agentMu

// What Host::Create hands out: the one owner outside the host's own threads.
// Destroying it closes the host; the host's memory goes when the last thread
// still holding it (see HostImpl) lets go.
class HostHandle final : public Host {
 public:
  explicit HostHandle(std::shared_ptr<HostImpl> impl) : impl_(std::move(impl)) {}
  ~HostHandle() override { impl_->Close(); }

  PeerId ID() const override { return impl_->ID(); }
  std::vector<Multiaddr> Addrs() const override { return impl_->Addrs(); }
  int Port() const override { return impl_->Port(); }
  util::Status Connect(const util::Context& ctx, const AddrInfo& info) override {
    return impl_->Connect(ctx, info);
  }
  using Host::NewStream;
  util::Result<StreamPtr> NewStream(const util::Context& ctx, const PeerId& peer,
                                    const std::vector<std::string>& protocols) override {
    return impl_->NewStream(ctx, peer, protocols);
  }
  using Host::SetStreamHandler;
  void SetStreamHandler(const std::string& protocol, StreamHandler handler,
                        StreamHandlerOptions options) override {
    impl_->SetStreamHandler(protocol, std::move(handler), options);
  }
  void ServeAgainWhenReadable(StreamPtr stream, util::Duration idle) override {
    impl_->ServeAgainWhenReadable(std::move(stream), idle);
  }
  void RemoveStreamHandler(const std::string& protocol) override {
    impl_->RemoveStreamHandler(protocol);
  }
  std::vector<std::string> Protocols() const override { return impl_->Protocols(); }
  Connectedness ConnectednessTo(const PeerId& peer) const override {
    return impl_->ConnectednessTo(peer);
  }
  std::vector<PeerConnInfo> Peers() const override { return impl_->Peers(); }
  void ClosePeer(const PeerId& peer) override { impl_->ClosePeer(peer); }
  util::Result<util::Duration> Ping(const util::Context& ctx, const PeerId& peer) override {
    return impl_->Ping(ctx, peer);
  }
  Peerstore& peerstore() override { return impl_->peerstore(); }
  uint64_t SubscribePeerEvents(PeerEventHandler handler) override {
    return impl_->SubscribePeerEvents(std::move(handler));
  }
  void UnsubscribePeerEvents(uint64_t id) override { impl_->UnsubscribePeerEvents(id); }
  const std::vector<AddrInfo>& StaticRelays() const override { return impl_->StaticRelays(); }
  void Close() override { impl_->Close(); }

 private:
  const std::shared_ptr<HostImpl> impl_;
};

// Joins `t`, or detaches it when it is the calling thread (Close from one of
// the host's own threads).
void joinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}
}  // namespace

void SetDefaultAgentVersion(std::string agent) {
  std::lock_guard lock(agentMu);
  agentVersion = std::move(agent);
}

std::string DefaultAgentVersion() {
  std::lock_guard lock(agentMu);
  return agentVersion;
}

util::Result<std::unique_ptr<Host>> Host::NewHost(Bytes identityKey64, int preferredPort,
                                                  std::vector<AddrInfo> staticRelays,
                                                  util::Log log) {
  HostOptions opts;
  opts.identityKey = std::move(identityKey64);
  opts.listenIp = "0.0.0.0";
  opts.port = preferredPort;
  opts.claimPort = true;
  opts.staticRelays = std::move(staticRelays);
  opts.log = std::move(log);
  return Create(std::move(opts));
}

util::Result<std::unique_ptr<Host>> Host::Create(HostOptions opts) {
  if (opts.identityKey.size() != 64) {
    return util::Error::Wrap(
        util::Errorf("identity key must be 64 bytes, got {}", opts.identityKey.size()),
        "create libp2p host");
  }
  Bytes pub = Ed25519PublicFromPrivate(opts.identityKey);
  if (!std::equal(pub.begin(), pub.end(), opts.identityKey.begin() + 32)) {
    return util::Error::Wrap(util::Error::New("identity key: public half does not match the seed"),
                             "create libp2p host");
  }
  int port = opts.port;
  if (opts.claimPort) {
    LS_TRY(port, findFreePort(platform::TempDir(), opts.port));
    if (port != opts.port) {
      opts.log("p2p port {} was already in use, using {} instead", opts.port, port);
    }
  }
  Bytes pubProto = MarshalEd25519PublicKey(pub);
  const bool claimed = opts.claimPort;
  auto host = std::make_shared<HostImpl>(std::move(opts), PeerId::FromPublicKeyProto(pubProto),
                                         std::move(pubProto));
  if (claimed) host->KeepClaim(port);
  if (auto st = host->InitSecurity(); !st) {
    host->Close();
    return util::Error::Wrap(st.error(), "create libp2p host");
  }
  if (auto st = host->Listen(port); !st) {
    host->Close();
    return util::Error::Wrap(st.error(), "create libp2p host");
  }
  return std::unique_ptr<Host>(std::make_unique<HostHandle>(std::move(host)));
}

HostImpl::HostImpl(HostOptions opts, PeerId id, Bytes publicKeyProto)
    : opts_(std::move(opts)),
      id_(std::move(id)),
      publicKeyProto_(std::move(publicKeyProto)),
      ctx_(util::Context::Background()),
      limited_(opts_.log, {.burst = lim_.logBurst, .interval = lim_.logInterval}),
      buffers_(std::make_shared<BufferBudget>(lim_.maxBufferedTotal)),
      peerstore_(PeerstoreLimits{lim_.peerstoreTtl, lim_.maxPeerstorePeers}),
      pool_(opts_.handlerThreads, opts_.handlerQueue, limited_.Sink("handler")) {
  std::tie(ctx_, cancel_) = util::WithCancel(util::Context::Background());
  if (opts_.agentVersion.empty()) opts_.agentVersion = DefaultAgentVersion();
  registerBuiltins();
}

HostImpl::~HostImpl() { Close(); }

util::Status HostImpl::InitSecurity() {
  LS_TRY_STATUS(ValidateSecurityProtocols(opts_.security));
  security_.protocols = opts_.security;
  if (std::find(opts_.security.begin(), opts_.security.end(), kTlsProtocol) !=
      opts_.security.end()) {
    LS_TRY(security_.tls, TlsIdentity::New(opts_.identityKey));
  }
  return util::Ok();
}

util::Status HostImpl::Listen(int port) {
  LS_TRY(auto addr, Multiaddr::Parse(fmt::format("/ip4/{}/tcp/{}", opts_.listenIp, port)));
  LS_TRY(listener_, TcpListener::Listen(addr));
  port_ = listener_->Addr().TcpPort().value_or(0);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  maintenanceThread_ = std::thread([this] { maintenanceLoop(); });
  // Holds the host alive: a callback may close the host and its owner then
  // destroy it while this thread is still finishing its loop.
  eventThread_ = std::thread([self = shared_from_this()] { self->eventLoop(); });
  return util::Ok();
}

std::vector<Multiaddr> HostImpl::Addrs() const {
  std::vector<std::string> ips;
  if (opts_.listenIp != "0.0.0.0") {
    ips.push_back(opts_.listenIp);
  } else {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        char buf[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) ips.emplace_back(buf);
      }
      ::freeifaddrs(list);
    }
    if (std::find(ips.begin(), ips.end(), "127.0.0.1") == ips.end()) ips.push_back("127.0.0.1");
  }
  std::vector<Multiaddr> out;
  for (const auto& ip : ips) {
    auto a = Multiaddr::Parse(fmt::format("/ip4/{}/tcp/{}", ip, port_));
    if (a.ok() && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  return out;
}

void HostImpl::SetStreamHandler(const std::string& protocol, StreamHandler handler,
                                StreamHandlerOptions options) {
  std::lock_guard lock(mu_);
  if (closed_) return;  // Close dropped the table for good
  handlers_[protocol] = HandlerEntry{std::move(handler), options};
}

void HostImpl::RemoveStreamHandler(const std::string& protocol) {
  std::lock_guard lock(mu_);
  handlers_.erase(protocol);
}

std::vector<std::string> HostImpl::Protocols() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;  // std::map keeps them sorted
}

uint64_t HostImpl::SubscribePeerEvents(PeerEventHandler handler) {
  std::lock_guard lock(mu_);
  uint64_t id = nextSubscriber_++;
  if (!closed_) subscribers_[id] = std::move(handler);
  return id;
}

void HostImpl::UnsubscribePeerEvents(uint64_t id) {
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
}

void HostImpl::emit(PeerEvent ev) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  events_.push_back(std::move(ev));
  cv_.notify_all();
}

void HostImpl::eventLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !events_.empty(); });
    if (events_.empty()) return;  // closed and drained
    PeerEvent ev = std::move(events_.front());
    events_.pop_front();
    std::vector<PeerEventHandler> subs;
    for (const auto& [id, h] : subscribers_) subs.push_back(h);
    lock.unlock();
    for (const auto& h : subs) h(ev);
    lock.lock();
  }
}

void HostImpl::Close() {
  std::vector<HostConnPtr> conns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [peer, c] : conns_) conns.push_back(c);
    events_.clear();
    cv_.notify_all();
  }
  cancel_();  // ends every handler's context and every wait on ctx_
  if (listener_) listener_->Close();
  if (claimedPort_ != 0) releasePort(platform::TempDir(), claimedPort_);
  for (std::thread* t : {&acceptThread_, &maintenanceThread_, &eventThread_}) joinOrDetach(*t);
  for (auto& c : conns) c->session->Close();
  conns.clear();
  std::multimap<PeerId, HostConnPtr> dropConns;
  std::map<uint64_t, WaitingPtr> waiting;
  {
    // Inbound upgrades in flight end with the host's context.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return runningTasks_ == 0; });
    dropConns.swap(conns_);
    waiting.swap(waiting_);
    deferred_.clear();
    identifyQueue_.clear();
  }
  // Their sessions are closed: this only drops them.
  for (auto& [id, w] : waiting) w->stream->Reset();
  waiting.clear();
  if (!pool_.Stop(opts_.closeWait)) {
    opts_.log("p2p: close: stream handlers still running after {}, closing without them",
              util::FormatDuration(opts_.closeWait));
  }
  // The application's callables go now, on this thread, rather than with the
  // last reference to the host.
  std::map<std::string, HandlerEntry> handlers;
  std::map<uint64_t, PeerEventHandler> subscribers;
  {
    std::lock_guard lock(mu_);
    handlers.swap(handlers_);
    subscribers.swap(subscribers_);
  }
}

}  // namespace lodestash::p2p
