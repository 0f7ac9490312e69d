/*
 * Puts a host together with its NAT traversal parts. NewBoxHost creates the host and passes it to
 * AttachNatTraversal, which attaches the relay parts first, then port mapping and AutoNAT if their
 * options are on, and hole punching last. Port mapping and AutoNAT sit in small services that the
 * host keeps and that refer back to it.
 */
#include "p2p/stack/stack.h"

namespace lodestash::p2p {
namespace {

// AutoNAT kept with the host: the client's decision is what switches the
// host's relay service.
class AutoNATService final : public HostService, public RelayServiceSwitch {
 public:
  explicit AutoNATService(Host& host) : host_(host) {}
  void SetRelayService(bool on) override { host_.SetRelayService(on); }
  void Close() override {
    // The client holds a raw pointer to this service, so it is stopped and destroyed here while
    // the service still exists. The null check makes a second Close harmless.
    if (client) client->Close();
    client.reset();
    server.reset();
  }

  std::unique_ptr<AutoNATServer> server;
  std::unique_ptr<AutoNATClient> client;

 private:
  Host& host_;
};

util::Status AttachAutoNAT(Host& host, NatTraversalOptions& opts, const util::Log& log) {
  // Made first, so a failure returns before anything is started or added to the host.
  LS_TRY(auto dialer, TcpDialBacker::New());
  auto service = std::make_shared<AutoNATService>(host);
  if (!opts.autonatServer.log.Enabled()) opts.autonatServer.log = log;
  if (!opts.autonatClient.log.Enabled()) opts.autonatClient.log = log;
  opts.autonatClient.relayService = service.get();
  service->server = AutoNATServer::Start(host, std::move(dialer), std::move(opts.autonatServer));
  service->client = AutoNATClient::Start(host, std::move(opts.autonatClient));
  host.AddService(std::move(service));
  return util::Ok();
}

// The port mapping kept with the host; the mapped address is advertised.
class PortMappingService final : public HostService {
 public:
  explicit PortMappingService(std::unique_ptr<PortMapper> mapper) : mapper_(std::move(mapper)) {}
  void Close() override {
    if (mapper_) mapper_->Close();
    mapper_.reset();
  }

 private:
  std::unique_ptr<PortMapper> mapper_;
};

void AttachPortMapping(Host& host, NatTraversalOptions& opts, const util::Log& log) {
  // Also keeps the cast below from turning a negative value into a port: -1 would become 65535.
  if (host.Port() <= 0) return;
  PortMapperOptions po = std::move(opts.portMap);
  po.port = static_cast<uint16_t>(host.Port());
  if (!po.log.Enabled()) po.log = log;
  // Holds the host by reference, so the mapper must be closed before the host is gone.
  po.onMapped = [&host](std::vector<Multiaddr> addrs) {
    host.addrManager().SetMapped(std::move(addrs));
  };
  host.AddService(std::make_shared<PortMappingService>(PortMapper::Start(std::move(po))));
}

}  // namespace

util::Status AttachNatTraversal(Host& host, Bytes identityKey, NatTraversalOptions opts,
                                util::Log log) {
  relay::RelayOptions ro;
  ro.resources = opts.relayResources;
  ro.staticRelays = host.StaticRelays();
  ro.reservation = opts.reservation;
  ro.onReservations = std::move(opts.onReservations);
  LS_TRY(auto attached, relay::Attach(host, std::move(identityKey), std::move(ro), log));
  (void)attached;  // the host keeps what was attached
  if (opts.portMapping) AttachPortMapping(host, opts, log);
  if (opts.autonat) LS_TRY_STATUS(AttachAutoNAT(host, opts, log));
  dcutr::HolePuncher::Attach(host, opts.holePunch, std::move(log), std::move(opts.onDirect));
  return util::Ok();
}

util::Result<std::unique_ptr<Host>> NewBoxHost(Bytes identityKey64, int preferredPort,
                                               std::vector<AddrInfo> staticRelays, util::Log log) {
  // NewHost consumes the key, and the relay parts need it afterwards.
  Bytes key = identityKey64;
  LS_TRY(auto host,
         Host::NewHost(std::move(identityKey64), preferredPort, std::move(staticRelays), log));
  if (auto st = AttachNatTraversal(*host, std::move(key), {}, std::move(log)); !st) {
    // Attaching may fail halfway, with the relay parts already running, so the host is closed
    // before it is dropped.
    host->Close();
    return util::Error::Wrap(st.error(), "create libp2p host");
  }
  return host;
}

}  // namespace lodestash::p2p
