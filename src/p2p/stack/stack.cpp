#include "p2p/stack/stack.h"

namespace lodestash::p2p {

util::Status AttachNatTraversal(Host& host, Bytes identityKey, NatTraversalOptions opts,
                                util::Log log) {
  relay::RelayOptions ro;
  ro.resources = opts.relayResources;
  ro.staticRelays = host.StaticRelays();
  ro.reservation = opts.reservation;
  ro.onReservations = std::move(opts.onReservations);
  LS_TRY(auto attached, relay::Attach(host, std::move(identityKey), std::move(ro), log));
  (void)attached;  // the host keeps what was attached
  dcutr::HolePuncher::Attach(host, opts.holePunch, std::move(log), std::move(opts.onDirect));
  return util::Ok();
}

util::Result<std::unique_ptr<Host>> NewBoxHost(Bytes identityKey64, int preferredPort,
                                               std::vector<AddrInfo> staticRelays, util::Log log) {
  Bytes key = identityKey64;
  LS_TRY(auto host,
         Host::NewHost(std::move(identityKey64), preferredPort, std::move(staticRelays), log));
  if (auto st = AttachNatTraversal(*host, std::move(key), {}, std::move(log)); !st) {
    host->Close();
    return util::Error::Wrap(st.error(), "create libp2p host");
  }
  return host;
}

}  // namespace lodestash::p2p
