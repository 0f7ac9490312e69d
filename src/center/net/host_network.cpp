/*
 * Carries out the auditor's lookups through the DHT and its connections and exchanges through the
 * libp2p host. Stat, Retrieve and Store share one template that opens a stream, writes the request
 * and reads the answer, so they differ only in protocol and message types. Without a DHT the
 * lookups return empty lists, while the host calls still work.
 */
#include "center/net/host_network.h"

#include "p2p/discovery/dht_keys.h"
#include "protocol/framing.h"

namespace lodestash::center {

namespace {

// One request and its answer on a new stream for `protocolId`.
template <class Resp, class Req>
util::Result<Resp> exchange(const util::Context& ctx, p2p::Host& host, const p2p::PeerId& peer,
                            const char* protocolId, const Req& req) {
  // Each exchange has a stream of its own, so parallel calls to one peer cannot mix up their
  // answers.
  LS_TRY(p2p::StreamPtr s, host.NewStream(ctx, peer, protocolId));
  LS_TRY_STATUS(protocol::WriteRequest(ctx, *s, req));  // resets the stream on failure
  Resp resp;
  LS_TRY_STATUS(protocol::ReadResponse(ctx, *s, &resp));
  return resp;
}

}  // namespace

util::Result<std::vector<p2p::AddrInfo>> HostAuditorNetwork::FindHashProviders(
    const util::Context& ctx, std::string_view hash, size_t count,
    const std::function<bool(const p2p::AddrInfo&)>& enough) {
  // The hash is converted before the DHT is checked, so a malformed hash is an error even without
  // a DHT.
  LS_TRY(p2p::Cid key, p2p::HashToCID(hash));
  if (!dht_) return std::vector<p2p::AddrInfo>{};
  // The search runs under a child context: once `enough` accepts a provider, stop() ends this
  // lookup early and leaves the caller's ctx running.
  auto [search, stop] = util::WithCancel(ctx);
  auto found = dht_->FindProviders(search, key, count, [&, stop = stop](const p2p::AddrInfo& p) {
    if (enough && enough(p)) stop();
  });
  // Also needed when `enough` never fired, to release the child context; the result is already in
  // `found`.
  stop();
  return found;
}

std::vector<p2p::AddrInfo> HostAuditorNetwork::FindRoleProviders(const util::Context& ctx,
                                                                 size_t count) {
  if (!dht_) return {};
  return p2p::FindRoleProviders(ctx, *dht_, count);
}

util::Status HostAuditorNetwork::Connect(const util::Context& ctx, const p2p::AddrInfo& peer) {
  return host_.Connect(ctx, peer);
}

util::Result<protocol::StatResponse> HostAuditorNetwork::Stat(const util::Context& ctx,
                                                              const p2p::PeerId& peer) {
  return exchange<protocol::StatResponse>(ctx, host_, peer, protocol::kProtocolStat,
                                          protocol::StatRequest{});
}

util::Result<protocol::RetrieveResponse> HostAuditorNetwork::Retrieve(const util::Context& ctx,
                                                                      const p2p::PeerId& peer,
                                                                      std::string_view hash) {
  return exchange<protocol::RetrieveResponse>(ctx, host_, peer, protocol::kProtocolRetrieve,
                                              protocol::RetrieveRequest{std::string(hash)});
}

util::Result<protocol::StoreResponse> HostAuditorNetwork::Store(const util::Context& ctx,
                                                                const p2p::PeerId& peer,
                                                                std::string_view hash,
                                                                ByteView data) {
  return exchange<protocol::StoreResponse>(
      ctx, host_, peer, protocol::kProtocolStore,
      protocol::StoreRequest{std::string(hash), Bytes(data.begin(), data.end())});
}

}  // namespace lodestash::center
