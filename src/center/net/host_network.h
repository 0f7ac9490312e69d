// The auditor's network on a real libp2p host and DHT: lookups of chunk and
// role keys through the DHT, connections through the host, and one stream
// per stat, retrieve or store exchange in the peer wire protocol's framing.
// Thread-safe (host and DHT are). The host and the DHT must outlive it.
#pragma once

#include "center/auditor_network.h"
#include "p2p/host/host.h"
#include "p2p/kad/dht.h"

namespace lodestash::center {

class HostAuditorNetwork : public AuditorNetwork {
 public:
  // dht may be null: lookups then find nothing and HasDHT is false.
  HostAuditorNetwork(p2p::Host& host, p2p::DHT* dht) : host_(host), dht_(dht) {}

  bool HasDHT() const override { return dht_ != nullptr; }
  bool HasPeers() const override { return dht_ && dht_->RoutingTable().Size() > 0; }
  util::Result<std::vector<p2p::AddrInfo>> FindHashProviders(
      const util::Context& ctx, std::string_view hash, size_t count,
      const std::function<bool(const p2p::AddrInfo&)>& enough) override;
  std::vector<p2p::AddrInfo> FindRoleProviders(const util::Context& ctx, size_t count) override;
  util::Status Connect(const util::Context& ctx, const p2p::AddrInfo& peer) override;
  util::Result<protocol::StatResponse> Stat(const util::Context& ctx,
                                            const p2p::PeerId& peer) override;
  util::Result<protocol::RetrieveResponse> Retrieve(const util::Context& ctx,
                                                    const p2p::PeerId& peer,
                                                    std::string_view hash) override;
  util::Result<protocol::StoreResponse> Store(const util::Context& ctx, const p2p::PeerId& peer,
                                              std::string_view hash, ByteView data) override;

 private:
  p2p::Host& host_;
  p2p::DHT* dht_;
};

}  // namespace lodestash::center
