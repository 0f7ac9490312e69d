// Host construction, addresses, handler table, events and shutdown. The
// connection and stream machinery is in host_conns.cpp and host_streams.cpp.
#include <algorithm>

#include "p2p/host/host_impl.h"
#include "p2p/core/keys.h"
#include "p2p/host/port_claim.h"
#include "platform/platform.h"
#include "util/format.h"

namespace lodestash::p2p {

namespace {
// Builds a host from its options, keeps its registrations under one lock, delivers peer events and
// takes everything down again. Create checks the key, settles the port, constructs the HostImpl,
// then runs InitSecurity and Listen, which starts the threads; the caller gets a HostHandle
// forwarding to the shared HostImpl. mu_ guards the registrations, the event queue and the closing
// flags, and is released while event callbacks, services and the relay switch run. Close has two
// stages: closing_ while the services end and the host still works, then closed_, after which
// events and new handlers are dropped.
std::mutex agentMu;
std::string agentVersion = "lodestash/dev";  // guarded by agentMu

// What Host::Create hands out: the one owner outside the host's own threads.
// Destroying it closes the host; the host's memory goes when the last thread
// still holding it (see HostImpl) lets go.
class HostHandle final : public Host {
 public:
  explicit HostHandle(std::shared_ptr<HostImpl> impl) : impl_(std::move(impl)) {}
  // Dropping the pointer alone would not end the host: its event thread holds a reference of its
  // own until Close makes the loop return.
  ~HostHandle() override { impl_->Close(); }

  PeerId ID() const override { return impl_->ID(); }
  std::vector<Multiaddr> Addrs() const override { return impl_->Addrs(); }
  int Port() const override { return impl_->Port(); }
  AddrManager& addrManager() override { return impl_->addrManager(); }
  using Host::Connect;
  // The using-declarations keep the base's shorter overloads callable on a HostHandle; this
  // override would otherwise hide them.
  util::Status Connect(const util::Context& ctx, const AddrInfo& info,
                       const ConnectOptions& opts) override {
    return impl_->Connect(ctx, info, opts);
  }
  using Host::NewStream;
  util::Result<StreamPtr> NewStream(const util::Context& ctx, const PeerId& peer,
                                    const std::vector<std::string>& protocols,
                                    const StreamOptions& opts) override {
    return impl_->NewStream(ctx, peer, protocols, opts);
  }
  util::Status AddTransport(std::shared_ptr<Transport> transport,
                            std::vector<Multiaddr> listen) override {
    return impl_->AddTransport(std::move(transport), std::move(listen));
  }
  void AddService(std::shared_ptr<HostService> service) override {
    impl_->AddService(std::move(service));
  }
  void SetRelayService(bool on) override { impl_->SetRelayService(on); }
  bool RelayServiceEnabled() const override { return impl_->RelayServiceEnabled(); }
  void RegisterRelayService(std::function<void(bool on)> apply) override {
    impl_->RegisterRelayService(std::move(apply));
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
  // Not joinable also covers a thread that was never started, as when Create closes a host whose
  // InitSecurity failed.
  if (!t.joinable()) return;
  // A thread that joins itself gets a std::system_error, and destroying a std::thread that is
  // still joinable ends the process, so detaching is the remaining choice.
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}
}  // namespace

const char* ConnKindName(ConnKind kind) {
  switch (kind) {
    case ConnKind::Direct:
      return "direct";
    case ConnKind::HolePunched:
      return "hole-punched";
    case ConnKind::Relayed:
      return "relayed";
  }
  // Reached only by a value outside the three enumerators.
  return "direct";
}

void SetDefaultAgentVersion(std::string agent) {
  std::lock_guard lock(agentMu);
  agentVersion = std::move(agent);
}

std::string DefaultAgentVersion() {
  std::lock_guard lock(agentMu);
  // The copy is made before the lock is released, so a concurrent SetDefaultAgentVersion cannot
  // change the string while it is read.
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
  // Must come before the comparison below, which reads 32 bytes starting at offset 32.
  if (opts.identityKey.size() != 64) {
    return util::Error::Wrap(
        util::Errorf("identity key must be 64 bytes, got {}", opts.identityKey.size()),
        "create libp2p host");
  }
  Bytes pub = Ed25519PublicFromPrivate(opts.identityKey);
  // Bytes 0 to 31 are the seed and 32 to 63 the stored public key. The peer ID is made from the
  // derived key, so a differing stored half would leave the host with two conflicting identities.
  if (!std::equal(pub.begin(), pub.end(), opts.identityKey.begin() + 32)) {
    return util::Error::Wrap(util::Error::New("identity key: public half does not match the seed"),
                             "create libp2p host");
  }
  int port = opts.port;
  if (opts.claimPort) {
    // The claim may settle on another port than the preferred one: with 4001 taken and 4002 free,
    // port becomes 4002 and the log line names both. Without claimPort, opts.port is used as it
    // is, 0 included.
    LS_TRY(port, findFreePort(platform::TempDir(), opts.port));
    if (port != opts.port) {
      opts.log("p2p port {} was already in use, using {} instead", opts.port, port);
    }
  }
  Bytes pubProto = MarshalEd25519PublicKey(pub);
  // Read now because opts is moved into the HostImpl below.
  const bool claimed = opts.claimPort;
  // Must be a shared_ptr, since Listen calls shared_from_this. Moving pubProto in the same call is
  // sound: std::move only passes a reference to make_shared, so the peer ID is computed from the
  // intact bytes before the constructor takes them.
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
      addrs_(opts_.addrs),
      pool_(opts_.handlerThreads, opts_.handlerQueue, limited_.Sink("handler")) {
  // Replaces the plain background context with a cancellable one; Close calls cancel_ to end
  // whatever waits on it.
  std::tie(ctx_, cancel_) = util::WithCancel(util::Context::Background());
  // The default is copied at construction, so a later SetDefaultAgentVersion does not change this
  // host.
  if (opts_.agentVersion.empty()) opts_.agentVersion = DefaultAgentVersion();
  registerBuiltins();
}

// Does nothing after a HostHandle has closed the host, because Close returns at once on a second
// call.
HostImpl::~HostImpl() { Close(); }

util::Status HostImpl::InitSecurity() {
  LS_TRY_STATUS(ValidateSecurityProtocols(opts_.security));
  security_.protocols = opts_.security;
  // The TLS identity is built only when TLS is among the configured protocols; with just "/noise",
  // security_.tls is left unset.
  if (std::find(opts_.security.begin(), opts_.security.end(), kTlsProtocol) !=
      opts_.security.end()) {
    LS_TRY(security_.tls, TlsIdentity::New(opts_.identityKey));
  }
  return util::Ok();
}

util::Status HostImpl::Listen(int port) {
  LS_TRY(auto addr, Multiaddr::Parse(fmt::format("/ip4/{}/tcp/{}", opts_.listenIp, port)));
  LS_TRY(auto listener, tcp_->Listen(addr));
  // Taken from the listener rather than the argument: for port 0 the system picks the port, and
  // this is where the real number becomes known.
  port_ = listener->Addr().TcpPort().value_or(0);
  addrs_.SetListenAddrs({listener->Addr()});
  {
    std::lock_guard lock(mu_);
    transports_.push_back(tcp_);
  }
  startListener(std::move(listener));
  maintenanceThread_ = std::thread([this] { maintenanceLoop(); });
  // Holds the host alive: a callback may close the host and its owner then
  // destroy it while this thread is still finishing its loop.
  eventThread_ = std::thread([self = shared_from_this()] { self->eventLoop(); });
  return util::Ok();
}

util::Status HostImpl::AddTransport(std::shared_ptr<Transport> transport,
                                    std::vector<Multiaddr> listen) {
  std::vector<std::unique_ptr<Listener>> started;
  // Listening happens without mu_ and the transport is registered only once all its addresses
  // work, so a failure midway leaves transports_ unchanged.
  for (const auto& a : listen) {
    if (!transport->CanListen(a)) {
      return util::Errorf("add transport {}: cannot listen on {}", transport->Name(), a);
    }
    auto l = transport->Listen(a);
    if (!l) {
      for (auto& s : started) s->Close();
      return util::Wrapf(l.error(), "add transport {}", transport->Name());
    }
    started.push_back(std::move(*l));
  }
  {
    std::lock_guard lock(mu_);
    // Close may have finished collecting the host's listeners in the meantime; these are not among
    // them, so they are closed here.
    if (closed_) {
      for (auto& s : started) s->Close();
      return ErrHostClosed;
    }
    transports_.push_back(std::move(transport));
  }
  for (auto& l : started) startListener(std::move(l));
  return util::Ok();
}

void HostImpl::AddService(std::shared_ptr<HostService> service) {
  {
    std::lock_guard lock(mu_);
    // closing_ counts too: Close has then already taken the service list, and a service added
    // afterwards would never be closed.
    if (!closed_ && !closing_) {
      services_.push_back(std::move(service));
      return;
    }
  }
  service->Close();  // the host is closing: the service ends at once
}

void HostImpl::SetRelayService(bool on) {
  std::function<void(bool)> apply;
  {
    std::lock_guard lock(mu_);
    // Setting the current state again does not call apply.
    if (relayService_ == on) return;
    relayService_ = on;
    apply = relayServiceApply_;
  }
  if (!apply) return;
  // Applied in the order set: the last call's state is the one that holds.
  std::lock_guard sw(relaySwitchMu_);
  // Read again under relaySwitchMu_, not taken from `on`. If one call sets true and another sets
  // false before the first gets here, both apply false, and a stale true cannot come last.
  bool now;
  {
    std::lock_guard lock(mu_);
    now = relayService_;
  }
  apply(now);
}

bool HostImpl::RelayServiceEnabled() const {
  std::lock_guard lock(mu_);
  return relayService_;
}

void HostImpl::RegisterRelayService(std::function<void(bool on)> apply) {
  // Held across registration and the first call, so a concurrent SetRelayService applies its
  // change before or after this one, not in between. Both methods take relaySwitchMu_ before mu_;
  // keep that order.
  std::lock_guard sw(relaySwitchMu_);
  bool now;
  {
    std::lock_guard lock(mu_);
    relayServiceApply_ = apply;
    now = relayService_;
  }
  if (apply) apply(now);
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
  // After Close the id is still returned but names no subscriber, and unsubscribing it erases
  // nothing.
  if (!closed_) subscribers_[id] = std::move(handler);
  return id;
}

void HostImpl::UnsubscribePeerEvents(uint64_t id) {
  std::lock_guard lock(mu_);
  // The event loop calls copies of the handlers, so an event already being delivered can still
  // reach this one after the return.
  subscribers_.erase(id);
}

void HostImpl::emit(PeerEvent ev) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  events_.push_back(std::move(ev));
  // notify_all, because cv_ is shared with Close waiting for runningTasks_; waking a single waiter
  // could pick the wrong one.
  cv_.notify_all();
}

void HostImpl::eventLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !events_.empty(); });
    if (events_.empty()) return;  // closed and drained
    PeerEvent ev = std::move(events_.front());
    events_.pop_front();
    // Copied so the callbacks run without mu_ and may subscribe, unsubscribe or close the host
    // without deadlock or a broken iteration.
    std::vector<PeerEventHandler> subs;
    for (const auto& [id, h] : subscribers_) subs.push_back(h);
    lock.unlock();
    for (const auto& h : subs) h(ev);
    lock.lock();
  }
}

void HostImpl::Close() {
  std::vector<std::shared_ptr<HostService>> services;
  {
    std::lock_guard lock(mu_);
    // A second caller returns without waiting, possibly while the first is still shutting down.
    if (closed_ || closing_) return;
    closing_ = true;
    services.swap(services_);
  }
  // Services first, while the host still works: they may take their
  // handlers down or say goodbye to peers.
  for (auto it = services.rbegin(); it != services.rend(); ++it) (*it)->Close();
  services.clear();
  std::vector<HostConnPtr> conns;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::thread> acceptThreads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Copied rather than swapped: conns_ stays in place until the running tasks are done, and the
    // sessions are closed outside the lock.
    for (auto& [peer, c] : conns_) conns.push_back(c);
    listeners.swap(listeners_);
    acceptThreads.swap(acceptThreads_);
    relayServiceApply_ = nullptr;
    // Events still queued are discarded, so the event loop finds the queue empty and returns after
    // the callback it is in.
    events_.clear();
    cv_.notify_all();
  }
  cancel_();  // ends every handler's context and every wait on ctx_
  for (auto& l : listeners) l->Close();
  if (claimedPort_ != 0) releasePort(platform::TempDir(), claimedPort_);
  for (auto& t : acceptThreads) joinOrDetach(t);
  for (std::thread* t : {&maintenanceThread_, &eventThread_}) joinOrDetach(*t);
  // Closed above, but destroyed only after the accept threads were joined.
  listeners.clear();
  for (auto& c : conns) c->session->Close();
  conns.clear();
  std::multimap<PeerId, HostConnPtr> dropConns;
  std::map<uint64_t, WaitingPtr> waiting;
  {
    // Inbound upgrades in flight end with the host's context.
    std::unique_lock lock(mu_);
    // Whatever lowers runningTasks_ to 0 has to notify cv_, or Close waits here forever.
    cv_.wait(lock, [&] { return runningTasks_ == 0; });
    // Swapped into locals declared outside this block, so the connections are destroyed after mu_
    // is released.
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
    // The swap empties the tables under the lock, while the callables are destroyed at the end of
    // Close without it, so a destructor that calls back into the host does not deadlock.
    handlers.swap(handlers_);
    subscribers.swap(subscribers_);
  }
}

}  // namespace lodestash::p2p
