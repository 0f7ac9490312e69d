// Registration, balance, official nodes, bootstrap peers and ranks.
#include "center/handlers.h"

namespace lodestash::center {

using namespace centerapi;

void Handlers::Register(Server& s, const Ctx& ctx, W& w, R& r) {
  RegisterRequest req;
  if (!decodeSigned(ctx, w, r, req, &RegisterRequest::pubkey, [](const RegisterRequest& q) {
        return std::vector<std::string>{q.pubkey, std::to_string(q.timestamp)};
      })) {
    return;
  }
  auto res = s.ledger_.RegisterAccount(req.pubkey);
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
