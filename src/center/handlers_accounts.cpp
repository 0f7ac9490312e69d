// Registration, balance, official nodes, bootstrap peers and ranks.
#include <algorithm>

#include "center/handlers.h"
#include "http/access_log.h"

namespace lodestash::center {

using namespace centerapi;

namespace {

// The address group a registration's grant is counted under: the
// connection's peer, grouped as the HTTP server groups it for
// max_requests_per_address; when that peer is a proxy the operator listed
// in trusted_proxies, the last address of X-Forwarded-For instead (the one
// the proxy itself appended; earlier ones are the client's own text).
std::string grantAddressGroup(Server& s, const R& r) {
  std::string peer = http::ClientHost(r.remoteAddr);
  std::string xff = r.Header("X-Forwarded-For");
  if (!xff.empty()) {
    std::shared_lock lk(Handlers::cfgMu(s));
    const auto& trusted = Handlers::cfg(s).trusted_proxies;
    if (std::find(trusted.begin(), trusted.end(), peer) != trusted.end()) {
      auto comma = xff.rfind(',');
      std::string last = comma == std::string::npos ? xff : xff.substr(comma + 1);
      last.erase(0, last.find_first_not_of(" \t"));
      last.erase(last.find_last_not_of(" \t") + 1);
      if (std::string group = http::AddressGroup(last); !group.empty()) return group;
    }
  }
  return http::AddressGroup(peer);
}

}  // namespace

void Handlers::Register(Server& s, const Ctx& ctx, W& w, R& r) {
  RegisterRequest req;
  if (!decodeSigned(ctx, w, r, req, &RegisterRequest::pubkey, [](const RegisterRequest& q) {
        return std::vector<std::string>{q.pubkey, std::to_string(q.timestamp)};
      })) {
    return;
  }
  auto res = s.ledger_.RegisterAccount(req.pubkey, GrantOrigin{grantAddressGroup(s, r), nowTime()});
  if (!res) return writeError(w, 500, res.error());
  writeJSON(w, 200, RegisterResponse{res->created, res->spendable});
}

void Handlers::Balance(Server& s, W& w, R& r) {
  std::string pub = r.PathValue("pubkey");
  auto acct = s.ledger_.GetAccount(pub);
  if (!acct) {
    if (util::Is(acct.error(), ErrAccountNotFound)) {
      return writeErrorCode(w, 404, kCodeAccountNotFound, acct.error());
    }
    return writeError(w, 500, acct.error());
  }
  auto leases = s.ledger_.ListLeasesForRequester(pub);
  if (!leases) return writeError(w, 500, leases.error());
  int64_t pending = 0;
  for (const auto& l : *leases) pending += l.deposit_remaining;
  writeJSON(w, 200, BalanceResponse{acct->spendable, pending});
}

void Handlers::OfficialNodes(Server& s, W& w, R&) {
  OfficialNodesResponse resp;
  for (auto& n : s.OfficialNodes()) {
    resp.nodes.push_back(OfficialNodeInfo{n.pubkey, n.peer_id, n.multiaddrs});
  }
  writeJSON(w, 200, resp);
}

void Handlers::BootstrapPeers(Server& s, W& w, R&) {
  BootstrapPeersResponse resp;
  {
    std::lock_guard lk(s.bootstrapMu_);
    resp.peers = s.extraBootstrapPeers_;
  }
  for (auto& n : s.OfficialNodes()) resp.peers.push_back(BootstrapPeerInfo{n.peer_id, n.multiaddrs});
  writeJSON(w, 200, resp);
}

void Handlers::Ranks(Server& s, W& w, R& r) {
  std::string raw = r.Query().Get("pubkeys");
  RanksResponse resp;
  if (!raw.empty()) {
    std::vector<std::string> keys;
    size_t start = 0;
    for (;;) {  // every ',' splits, so empty pieces stay (and match nothing)
      auto comma = raw.find(',', start);
      keys.push_back(raw.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    auto ranks = s.ledger_.GetRanks(keys);
    if (!ranks) return writeError(w, 500, ranks.error());
    resp.ranks = std::move(*ranks);
  }
  writeJSON(w, 200, resp);
}

}  // namespace lodestash::center
