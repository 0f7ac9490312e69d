// How the auditor locates a provider and checks it: a DHT lookup of the
// chunk's holders, a connection, then a stat (reachability) or a retrieval
// whose content hash must match (the full check). Each network step runs
// under its own deadline derived from the pass's context.
#include "center/auditor.h"
#include "crypto/cryptostore.h"

namespace lodestash::center {

using namespace std::chrono_literals;

namespace {

// DHT providers asked for when locating a chunk's holder.
constexpr size_t kHolderLookupCount = 20;

}  // namespace

std::optional<p2p::PeerId> Auditor::resolveAndConnect(const util::Context& ctx,
                                                      const std::string& wantPeerID,
                                                      const std::string& hash) {
  if (!net_.HasDHT()) return std::nullopt;
  auto isWanted = [&](const p2p::AddrInfo& p) { return p.id.ToString() == wantPeerID; };
  std::optional<p2p::AddrInfo> found;
  {
    auto [lookup, cancel] = util::WithTimeout(ctx, opts_.timeouts.lookup);
    // The search ends as soon as the wanted holder arrives: the outcome is
    // the same as collecting all of them and taking the first match.
    auto providers = net_.FindHashProviders(lookup, hash, kHolderLookupCount, isWanted);
    cancel();
    if (!providers) return std::nullopt;
    for (p2p::AddrInfo& p : *providers) {
      if (isWanted(p)) {
        found = std::move(p);
        break;
      }
    }
  }
  if (!found) return std::nullopt;
  auto [dial, cancel] = util::WithTimeout(ctx, opts_.timeouts.connect);
  util::Status st = net_.Connect(dial, *found);
  cancel();
  if (!st) return std::nullopt;
  return found->id;
}

bool Auditor::checkReachable(const util::Context& ctx, const std::string& wantPeerID,
                             const std::string& hash) {
  auto pid = resolveAndConnect(ctx, wantPeerID, hash);
  return pid && statPeer(ctx, *pid).ok();
}

verifiedChunk Auditor::verifyProviderHasChunk(const util::Context& ctx,
                                              const std::string& wantPeerID,
                                              const std::string& hash) {
  auto pid = resolveAndConnect(ctx, wantPeerID, hash);
  if (!pid) return {};
  return retrieveAndVerify(ctx, *pid, hash);
}

util::Result<protocol::StatResponse> Auditor::statPeer(const util::Context& ctx,
                                                       const p2p::PeerId& pid) {
  auto [c, cancel] = util::WithTimeout(ctx, opts_.timeouts.stat);
  auto r = net_.Stat(c, pid);
  cancel();
  return r;
}

verifiedChunk Auditor::retrieveAndVerify(const util::Context& ctx, const p2p::PeerId& pid,
                                         const std::string& hash) {
  auto [c, cancel] = util::WithTimeout(ctx, opts_.timeouts.retrieve);
  auto r = net_.Retrieve(c, pid, hash);
  cancel();
  if (!r || !r->Found || crypto::ContentHash(r->Data) != hash) return {};
  return verifiedChunk{true, std::move(r->Data)};
}

util::Status Auditor::storeOn(const util::Context& ctx, const p2p::PeerId& pid,
                              const std::string& hash, ByteView blob) {
  auto [c, cancel] = util::WithTimeout(ctx, opts_.timeouts.store);
  auto r = net_.Store(c, pid, hash, blob);
  cancel();
  if (!r) return r.error();
  if (!r->OK) return util::Errorf("peer refused store: {}", r->Error);
  return util::Ok();
}

}  // namespace lodestash::center
