/*
 * Answers one decoded DHT request from a remote peer. HandleRequest checks the key, picks the
 * routine for the message type and returns a reply, an empty optional when nothing is to be sent,
 * or an error, on which serveOne resets the stream. The routines keep no state of their own: the
 * routing table, provider store, address lookup and current time come in through HandlerEnv.
 */
#include "p2p/kad/kad_handler.h"

#include <algorithm>

namespace lodestash::p2p::kad {

std::vector<KadPeer> CloserPeers(const HandlerEnv& env, const std::string& key,
                                 const PeerKey& requester) {
  std::vector<KadPeer> out;
  // Asks for twice as many peers as it returns, since the requester, this host and peers without
  // addresses drop out. If the bucket size were 20, 40 candidates with 5 skipped would still fill
  // the answer; if too many drop out, it is just shorter.
  for (auto& p : env.table->NearestPeers(KadIdOf(key), 2 * kBucketSize)) {
    if (out.size() >= kBucketSize) break;
    if (p == requester || p == env.table->Self()) continue;
    auto addrs = env.addrsOf(p);
    if (addrs.empty()) continue;
    out.push_back(KadPeer{std::move(p), std::move(addrs)});
  }
  return out;
}

namespace {

// Marks the peers this host is connected to, as other implementations report.
std::vector<KadPeer> withConnectedness(const HandlerEnv& env, std::vector<KadPeer> peers) {
  // Without a connected callback every peer is reported as not connected.
  for (auto& p : peers) p.connected = env.connected && env.connected(p.id);
  return peers;
}

Message findNode(const HandlerEnv& env, const PeerKey& sender, const Message& req) {
  Message resp;
  resp.type = MessageType::kFindNode;
  resp.clusterLevelRaw = req.clusterLevelRaw;
  const std::string& key = req.key;
  std::vector<KadPeer> peers;
  if (key == env.table->Self()) {
    // Asked about ourselves: answer with our own record, as the routing-table
    // admission check of other implementations expects.
    peers.push_back(KadPeer{key, env.addrsOf(key)});
  } else {
    peers = CloserPeers(env, key, sender);
    bool listed = std::any_of(peers.begin(), peers.end(),
                              [&](const KadPeer& p) { return p.id == key; });
    // A requester looking up its own key is not sent its own record.
    if (!listed && key != sender) {
      // The target itself, when we know where it is, is the best answer.
      auto addrs = env.addrsOf(key);
      if (!addrs.empty()) peers.insert(peers.begin(), KadPeer{key, std::move(addrs)});
      // The insert can bring the list to kBucketSize + 1. The last entry is dropped, never the
      // target, which stands at the front.
      if (peers.size() > kBucketSize) peers.pop_back();
    }
  }
  resp.closer = withConnectedness(env, std::move(peers));
  return resp;
}

Message getProviders(const HandlerEnv& env, const PeerKey& sender, const Message& req) {
  Message resp;
  resp.type = MessageType::kGetProviders;
  resp.key = req.key;
  resp.clusterLevelRaw = req.clusterLevelRaw;
  std::vector<KadPeer> providers;
  for (auto& r : env.providers->Get(req.key, env.now)) {
    // Provide stores this host's own record without addresses, so they are looked up here at
    // answer time and follow changes. A provider whose addresses stay unknown is still listed.
    auto addrs = r.addrs.empty() ? env.addrsOf(r.peer) : std::move(r.addrs);
    providers.push_back(KadPeer{std::move(r.peer), std::move(addrs)});
  }
  resp.providers = withConnectedness(env, std::move(providers));
  resp.closer = withConnectedness(env, CloserPeers(env, req.key, sender));
  return resp;
}

util::Status addProvider(const HandlerEnv& env, const PeerKey& sender, const Message& req) {
  bool stored = false;
  std::optional<util::Error> lastErr;
  for (const auto& p : req.providers) {
    // A peer may only announce itself: records naming anyone else are
    // ignored, so nobody can point others at a third party.
    if (p.id != sender || p.addrs.empty()) continue;
    auto st = env.providers->Add(req.key, sender, p.addrs, env.now);
    if (st) {
      stored = true;
    } else {
      lastErr = st.error();
    }
  }
  // One stored record is enough: if the first is refused and the second accepted, the request
  // succeeds and the error is dropped.
  if (stored) return util::Ok();
  if (lastErr) return util::Error::Wrap(*lastErr, "add provider");
  return util::Error::New("add provider: no record for the sender with addresses");
}

}  // namespace

util::Result<std::optional<Message>> HandleRequest(const HandlerEnv& env, const PeerKey& sender,
                                                   const Message& req) {
  switch (req.type) {
    case MessageType::kFindNode:
      if (req.key.empty()) return util::Error::New("find node: empty key");
      return std::optional<Message>(findNode(env, sender, req));
    case MessageType::kGetProviders:
      if (!IsValidContentKey(AsBytes(req.key))) {
        return util::Error::New("get providers: invalid key");
      }
      return std::optional<Message>(getProviders(env, sender, req));
    case MessageType::kAddProvider: {
      if (!IsValidContentKey(AsBytes(req.key))) {
        return util::Error::New("add provider: invalid key");
      }
      LS_TRY_STATUS(addProvider(env, sender, req));
      // No reply exists for this type, and the empty optional tells serveOne to write nothing.
      return std::optional<Message>();
    }
    case MessageType::kPing:
      // A ping is answered by echoing the whole request.
      return std::optional<Message>(req);
    default:
      return util::Errorf("unsupported message {}", TypeName(req.type));
  }
}

}  // namespace lodestash::p2p::kad
