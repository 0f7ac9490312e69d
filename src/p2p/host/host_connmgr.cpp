// The connection manager: keeps the number of connections between a low and
// a high water mark by closing idle ones, least useful first, and picks the
// connection a newcomer replaces at the hard cap.
//
// Useful, in order: a peer in use (an outbound stream of ours is open on it,
// or a handler is serving it) is never closed; then connections we dialled
// beat ones the peer dialled; then a connection whose source address holds
// fewer connections beats one from a crowded source; then the one active
// most recently wins.
#include <algorithm>

#include "p2p/host/host_impl.h"

namespace lodestash::p2p {

bool HostImpl::inUseLocked(const HostConn& c) const {
  return tasksPerPeer_.count(c.peer) > 0 || c.session->NumOutboundStreams() > 0;
}

std::vector<HostConnPtr> HostImpl::trimCandidatesLocked(util::Clock::time_point now,
                                                        bool inGrace) const {
  struct Candidate {
    HostConnPtr conn;
    bool outbound;
    size_t crowd;
    int64_t lastActive;
  };
  std::vector<Candidate> cands;
  for (const auto& [peer, c] : conns_) {
    if (!inGrace && now - c->opened < lim_.connGracePeriod) continue;
    if (c->session->IsClosed() || inUseLocked(*c)) continue;
    auto crowd = connsPerSource_.find(c->source);
    cands.push_back(Candidate{c, c->outbound, crowd == connsPerSource_.end() ? 0 : crowd->second,
                              c->lastActive.load()});
  }
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.outbound != b.outbound) return !a.outbound;  // inbound goes first
    if (a.crowd != b.crowd) return a.crowd > b.crowd;  // crowded sources first
    return a.lastActive < b.lastActive;                // longest idle first
  });
  std::vector<HostConnPtr> out;
  out.reserve(cands.size());
  for (auto& c : cands) out.push_back(std::move(c.conn));
  return out;
}

void HostImpl::trimConnections(util::Clock::time_point now) {
  std::vector<HostConnPtr> victims;
  size_t open = 0;
  {
    std::lock_guard lock(mu_);
    open = conns_.size();
    if (open <= lim_.connHighWater) return;
    victims = trimCandidatesLocked(now, false);
    size_t excess = open - std::min(open, lim_.connLowWater);
    if (victims.size() > excess) victims.resize(excess);
  }
  if (victims.empty()) return;
  limited_("conn-trim", "p2p: {} connections open (high water {}): closing {} idle ones", open,
           lim_.connHighWater, victims.size());
  for (auto& c : victims) c->session->Close();
}

}  // namespace lodestash::p2p
