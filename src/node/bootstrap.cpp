// The center's bootstrap roster for a starting box, and the one mapping of
// center errors that the box's operations share.
#include "centerapi/errors.h"
#include "centerapi/types.h"
#include "http/client.h"
#include "node/node.h"

namespace lodestash::node {

std::vector<p2p::AddrInfo> fetchOfficialRosterForBootstrap(const std::string& centerURL,
                                                           const util::Log& log,
                                                           util::Duration timeout) {
  std::vector<p2p::AddrInfo> out;
  if (centerURL.empty()) return out;

  auto [ctx, cancel] = util::WithTimeout(util::Context::Background(), timeout);
  http::ClientRequest req;
  req.url = centerURL + "/api/v1/bootstrap-peers";
  http::ClientOptions opts;
  opts.maxResponseBytes = kMaxBootstrapAnswerBytes;
  auto resp = http::Do(ctx, req, opts);
  cancel();
  if (!resp) {
    log("node: fetch bootstrap peers: {}", resp.error());
    return out;
  }
  // Whatever the status: an error envelope decodes as an answer without peers.
  auto answer = centerapi::FromJSON<centerapi::BootstrapPeersResponse>(resp->body);
  if (!answer) {
    log("node: decode bootstrap peers: {}", answer.error());
    return out;
  }
  for (const centerapi::BootstrapPeerInfo& p : answer->peers) {
    auto id = p2p::PeerId::Parse(p.peer_id);
    if (!id) continue;
    p2p::AddrInfo info{*id, {}};
    for (const std::string& text : p.multiaddrs) {
      auto ma = p2p::Multiaddr::Parse(text);
      if (ma) info.addrs.push_back(std::move(*ma));
    }
    if (!info.addrs.empty()) out.push_back(std::move(info));
  }
  return out;
}

util::Error wrapCenterErr(const util::Error& err) {
  if (!err.As<centerapi::RequestError>()) return util::Error::Wrap(err, "center unreachable");
  // The error in the chain that carries the request error itself.
  const util::Error* e = &err;
  while (e->Cause() && e->Cause()->As<centerapi::RequestError>()) e = e->Cause();
  return *e;
}

}  // namespace lodestash::node
