// p2pctl NAT traversal pieces: the --autonat options of `listen`, and the
// `autonat` subcommand that asks one server once.
#include "p2p/autonat/autonat_client.h"
#include "p2p/autonat/autonat_server.h"
#include "p2p/nat/port_mapper.h"
#include "p2pctl/commands.h"
#include "p2pctl/common.h"

namespace lodestash::p2pctl {

namespace {

void EmitReachability(p2p::Reachability r) {
  json::Writer w;
  w.BeginObject()
      .Key("event")
      .String("reachability")
      .Key("reachability")
      .String(std::string(p2p::ReachabilityName(r)))
      .EndObject();
  Emit(w);
}

}  // namespace

// A member stays null when its flag wasn't given, which is why Stop tests the client and the
// mapper before closing them.
struct ListenNat::State {
  std::unique_ptr<p2p::AutoNATServer> server;
  std::unique_ptr<p2p::AutoNATClient> client;
  std::unique_ptr<p2p::PortMapper> mapper;
};

ListenNat::ListenNat(util::FlagSet& fs)
    : autonat_(fs.Bool("autonat", false,
                       "serve AutoNAT and probe our reachability (prints reachability events)")),
      autonatPrivate_(fs.Bool("autonat-private", false,
                              "AutoNAT: accept and dial private addresses (LANs, test networks)")),
      autonatBoot_(fs.Duration("autonat-boot", std::chrono::seconds(15),
                               "AutoNAT: delay before the first probe")),
      portMap_(fs.Bool("port-map", false,
                       "map the listen port on the gateway (UPnP, NAT-PMP); prints mapped events")),
      portMapPrivate_(fs.Bool("port-map-private", false,
                              "port mapping: report a gateway's private external address too")) {}

// Covers the paths where the caller returns without calling Stop. After an explicit Stop this does
// nothing.
ListenNat::~ListenNat() { Stop(); }

util::Status ListenNat::Start(p2p::Host& host, util::Log log) {
  state_ = std::make_unique<State>();
  // Port mapping is handled before the --autonat check, which returns early, so --port-map works
  // without AutoNAT.
  if (*portMap_) {
    p2p::PortMapperOptions po;
    // Uses the port the host reports, because the --port flag may be 0 for a free one.
    po.port = static_cast<uint16_t>(host.Port());
    po.allowPrivateExternal = *portMapPrivate_;
    po.log = log;
    po.onMapped = [](std::vector<p2p::Multiaddr> addrs) {
      json::Writer w;
      w.BeginObject().Key("event").String("mapped").Key("addrs").BeginArray();
      for (const auto& a : addrs) w.String(a.ToString());
      w.EndArray().EndObject();
      Emit(w);
    };
    state_->mapper = p2p::PortMapper::Start(std::move(po));
  }
  if (!*autonat_) return util::Ok();
  // If this fails, a mapper started above stays in state_ and is closed by Stop or the destructor.
  LS_TRY(auto dialer, p2p::TcpDialBacker::New());
  p2p::AutoNATServerOptions so;
  // The same flag governs the server here and the client below, so one switch sets up both
  // directions on a private test network.
  so.allowPrivateAddrs = *autonatPrivate_;
  so.log = log;
  state_->server = p2p::AutoNATServer::Start(host, std::move(dialer), so);
  p2p::AutoNATClientOptions co;
  co.allowPrivateAddrs = *autonatPrivate_;
  co.bootDelay = *autonatBoot_;
  co.log = log;
  state_->client = p2p::AutoNATClient::Start(host, co);
  state_->client->Subscribe(EmitReachability);
  return util::Ok();
}

// Can be called repeatedly, and before Start, since a null state_ returns at once. The client and
// the mapper are closed explicitly; the server is released with the state.
void ListenNat::Stop() {
  if (!state_) return;
  if (state_->client) state_->client->Close();
  if (state_->mapper) state_->mapper->Close();
  state_.reset();
}

int RunAutoNAT(const std::vector<std::string>& args) {
  util::FlagSet fs("autonat");
  IdentityFlags id(fs);
  // Defaults to all interfaces, not loopback, because the server must be able to dial back.
  auto* ip =
      fs.String("listen-ip", "0.0.0.0", "IPv4 `address` to listen on (to be dialled back at)");
  auto* port = fs.Int("port", 0, "TCP `port` to listen on (0 picks a free one)");
  auto* priv = fs.Bool("private", false, "send private addresses too");
  auto pos = ParseArgs(fs, args, 1);
  if (!pos) return Fail(pos.error());
  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), std::chrono::seconds(60));
  auto info = ParsePeerAddr((*pos)[0]);
  if (!info) return Fail(info.error());
  auto host = MakeHost(id, *ip, static_cast<int>(*port));
  if (!host) return Fail(host.error());
  if (auto st = (*host)->Connect(ctx, *info); !st) return Fail(st.error());
  p2p::AutoNATClientOptions co;
  co.allowPrivateAddrs = *priv;
  // A day lies far beyond the 60 second deadline of this command, so the scheduled probe can't add
  // to the explicit one.
  co.bootDelay = std::chrono::hours(24);  // only the probe below
  auto client = p2p::AutoNATClient::Start(**host, co);
  // The probe names its server by peer ID, relying on the connection made above.
  auto r = client->Probe(ctx, info->id);
  client->Close();
  json::Writer w;
  w.BeginObject().Key("event").String("autonat");
  if (r) {
    w.Key("reachability").String(std::string(p2p::ReachabilityName(*r)));
  } else {
    // A refusal is told apart from other failures because it is a valid reply from the server: the
    // event says refused is true and the exit code is 0.
    w.Key("refused").Bool(util::Is(r.error(), p2p::ErrAutoNATRefused));
    w.Key("message").String(r.error().Message());
  }
  w.EndObject();
  Emit(w);
  (*host)->Close();
  // The || binds before the ?:, so a result or a refusal gives 0 and any other error gives 1.
  return r || util::Is(r.error(), p2p::ErrAutoNATRefused) ? 0 : 1;
}

}  // namespace lodestash::p2pctl
