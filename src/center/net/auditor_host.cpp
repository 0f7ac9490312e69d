#include "center/net/auditor_host.h"

#include <thread>

#include "center/auditor.h"
#include "center/external_addr.h"
#include "center/net/host_network.h"
#include "center/official_roster.h"
#include "p2p/discovery/mdns.h"
#include "p2p/host/host.h"
#include "p2p/stack/stack.h"
#include "p2p/kad/dht.h"
#include "util/format.h"

namespace lodestash::center {

namespace {

using namespace std::chrono_literals;

// How long one connection to an official node may take at start-up.
constexpr util::Duration kRelayConnectTimeout = 15s;
// How long the first pass waits for the DHT to take a connected peer into its
// routing table (identify has to complete first), and how often it looks.
constexpr util::Duration kRoutingWait = 10s;
constexpr util::Duration kRoutingPoll = 50ms;

class HostRuntime : public AuditorRuntime {
 public:
  HostRuntime(const util::Context& parent, util::Log log) : log_(std::move(log)) {
    std::tie(life_, cancel_) = util::WithCancel(parent);
  }
  ~HostRuntime() override { Close(); }

  void Close() override {
    cancel_();
    for (std::thread* t : {&runner_, &connector_}) {
      if (t->joinable()) t->join();
    }
    if (mdns_) mdns_->Close();
    if (dht_) dht_->Close();
    if (host_) host_->Close();
  }

  // Connects to every static relay once, so that the DHT has peers to
  // start from.
  void connectRelays() {
    for (const p2p::AddrInfo& relay : host_->StaticRelays()) {
      if (life_.Done()) return;
      auto [c, cancel] = util::WithTimeout(life_, kRelayConnectTimeout);
      util::Status st = host_->Connect(c, relay);
      cancel();
      if (!st && !life_.Done()) {
        log_("auditor: connect to official node {} failed: {}", relay.id.ToString(), st.error());
      }
    }
  }

  // Without an auditor: only the connections, in the background.
  void startConnecting() {
    connector_ = std::thread([this] { connectRelays(); });
  }

  // The auditor's first pass waits for the connections to the official nodes
  // (and, when one was made, for the DHT to take a peer into its table):
  // a pass run before the DHT knows any peer fails every check, and a lease
  // left unsettled longer than the grace time, as all are after the center
  // was down that long, would be closed on such a failure.
  void startAuditor() {
    runner_ = std::thread([this] {
      connectRelays();
      bool anyConnected = false;
      for (const p2p::AddrInfo& relay : host_->StaticRelays()) {
        anyConnected =
            anyConnected || host_->ConnectednessTo(relay.id) == p2p::Connectedness::Connected;
      }
      for (auto waited = util::Duration(0);
           anyConnected && dht_->RoutingTable().Size() == 0 && waited < kRoutingWait;
           waited += kRoutingPoll) {
        if (!life_.SleepFor(kRoutingPoll)) return;
      }
      auditor_->Run(life_);
    });
  }

  util::Log log_;
  util::Context life_ = util::Context::Background();
  util::CancelFunc cancel_;
  std::unique_ptr<p2p::Host> host_;
  std::unique_ptr<p2p::MdnsService> mdns_;
  std::unique_ptr<p2p::DHT> dht_;
  std::unique_ptr<HostAuditorNetwork> net_;
  std::unique_ptr<Auditor> auditor_;
  std::thread runner_, connector_;
};

util::Result<std::unique_ptr<p2p::Host>> newHost(const AuditorStartOptions& o,
                                                 std::vector<p2p::AddrInfo> relays) {
  if (o.p2pPort != 0) return p2p::NewBoxHost(o.identityKey, o.p2pPort, std::move(relays), o.log);
  p2p::HostOptions h;
  h.identityKey = o.identityKey;
  h.listenIp = "0.0.0.0";
  h.port = 0;
  h.staticRelays = std::move(relays);
  h.log = o.log;
  return p2p::Host::Create(std::move(h));
}

}  // namespace

std::unique_ptr<AuditorRuntime> StartAuditorHost(const util::Context& ctx,
                                                 AuditorStartOptions opts) {
  const util::Log& log = opts.log;
  auto rt = std::make_unique<HostRuntime>(ctx, log);

  auto host = newHost(opts, officialRosterAddrInfo(opts.server->OfficialNodes()));
  if (!host) {
    log("warning: auditor libp2p host unavailable, running without live verification: {}",
        host.error());
    return nullptr;
  }
  rt->host_ = std::move(*host);
  p2p::Host& h = *rt->host_;

  if (!opts.externalAddr.empty()) {
    if (auto addr = p2p::Multiaddr::Parse(opts.externalAddr); !addr) {
      log("warning: -external-addr {} is not a valid multiaddr: {}", util::Quote(opts.externalAddr),
          addr.error());
    } else {
      opts.server->SetExtraBootstrapPeers(
          {centerapi::BootstrapPeerInfo{h.ID().ToString(), {addr->ToString()}}});
      log("auditor: advertising self as a bootstrap peer at {}", addr->ToString());
      std::string portWarning = ExternalAddrPortWarning(*addr, opts.p2pPort, h.Port());
      if (!portWarning.empty()) log.Line(portWarning);
    }
  } else {
    log("warning: no -external-addr set \u2014 boxes bootstrapping through this center will only "
        "see its locally-observed address(es), which is usually wrong behind NAT/port-forwarding");
  }

  if (auto mdns = p2p::StartMDNS(h, log); !mdns) {
    log("warning: auditor mDNS unavailable: {}", mdns.error());
  } else {
    rt->mdns_ = std::move(*mdns);
  }

  auto dht = p2p::StartDHT(rt->life_, h, log);
  if (!dht) {
    log("warning: auditor dht unavailable, running without live verification: {}", dht.error());
    rt->startConnecting();
    return rt;
  }
  rt->dht_ = std::move(*dht);

  AuditorConfig timing = AuditorTiming(opts.cfg);
  rt->net_ = std::make_unique<HostAuditorNetwork>(h, rt->dht_.get());
  AuditorOptions ao;
  ao.repairBacklogPath = opts.dataDir / "auditor_repairs.json";
  Server* server = opts.server;
  rt->auditor_ = NewAuditor(
      *rt->net_, *opts.ledger, [server] { return server->OfficialNodes(); }, timing, log,
      std::move(ao));
  rt->startAuditor();
  log("auditor: running (peer {}, health_grace_time={:.2f}, audit_interval={})", h.ID().ToString(),
      opts.cfg.health_grace_time, util::FormatDuration(rt->auditor_->Timing().CheckInterval));
  return rt;
}

}  // namespace lodestash::center
