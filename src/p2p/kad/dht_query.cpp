// The DHT's outgoing side: single requests, the iterative lookup driver, and
// the provide / find-providers / refresh operations built on it.
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>

#include "p2p/kad/dht.h"
#include "p2p/kad/kad_lookup.h"
#include "p2p/core/length_prefixed.h"

namespace lodestash::p2p {

using kad::Message;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRefreshLookupTimeout = std::chrono::seconds(30);

}  // namespace

util::Result<Message> DHT::request(const util::Context& ctx, const PeerId& peer,
                                   const Message& req) {
  auto [c, cancel] = util::WithTimeout(ctx, opts_.requestTimeout);
  auto s = host_.NewStream(c, peer, opts_.protocol);
  if (!s) {
    cancel();
    return s.error();
  }
  StreamPtr st = *s;
  ByteStreamRef<Stream> bs(*st);
  // The write side stays open until the reply is in, as js and Go clients
  // do. A js-libp2p server, once it has replied, waits for the next request
  // and resets the stream if it meets end of stream there. Had we half-closed
  // after the request, that reset could follow the reply so closely that the
  // stream is reset before we read it, and a reset stream drops what it
  // buffered: the peer would look unresponsive and leave the routing table.
  util::Result<std::optional<Bytes>> frame = util::Error::New("not read");
  if (auto w = st->Write(c, kad::EncodeFrame(req)); !w) {
    frame = w.error();
  } else {
    frame = ReadLengthPrefixed(c, bs, kad::kMaxMessageSize);
  }
  cancel();
  if (!frame || !*frame) {
    st->Reset();
    if (!frame) return frame.error();
    return util::Error::New("stream ended without a reply");
  }
  st->Close();
  LS_TRY(Message reply, kad::DecodeMessage(**frame));
  if (reply.type != req.type) {
    return util::Errorf("reply of type {} to {}", kad::TypeName(reply.type),
                        kad::TypeName(req.type));
  }
  return reply;
}

util::Status DHT::sendOneWay(const util::Context& ctx, const PeerId& peer, const Message& req) {
  LS_TRY(StreamPtr s, host_.NewStream(ctx, peer, opts_.protocol));
  auto w = s->Write(ctx, kad::EncodeFrame(req));
  if (!w) {
    s->Reset();
    return w.error();
  }
  s->Close();
  return util::Ok();
}

void DHT::learnPeers(const std::vector<kad::KadPeer>& peers) {
  for (const auto& p : peers) {
    if (p.id == selfKey_) continue;
    auto id = PeerId::FromBytes(AsBytes(p.id));
    if (!id) continue;
    std::vector<Multiaddr> addrs;
    for (const auto& a : p.addrs) {
      auto ma = Multiaddr::FromBytes(AsBytes(a));
      if (ma) addrs.push_back(std::move(*ma));
    }
    if (!addrs.empty()) host_.peerstore().AddAddrs(*id, addrs);
  }
}

util::Result<DHT::LookupResult> DHT::runLookup(const util::Context& ctx, const std::string& key,
                                               kad::MessageType type,
                                               const OnReply& onReply) {
  kad::KadId target = kad::KadIdOf(key);
  auto seeds = table_.NearestPeers(target, kad::kBucketSize);
  // Failed requests remove peers; when that emptied the table, the peers we
  // are still connected to are the way back in.
  if (seeds.empty() && addConnectedPeers() > 0) seeds = table_.NearestPeers(target, kad::kBucketSize);
  if (seeds.empty()) return ErrNoPeersInTable;
  kad::Lookup lk(target, selfKey_, seeds);
  const Message req = kad::NewMessage(type, key);

  std::mutex m;
  std::condition_variable_any cv;
  uint64_t events = 0;  // guarded by m: completed requests
  auto [qctx, cancelQueries] = util::WithCancel(ctx);
  std::vector<std::thread> workers;
  std::unique_lock lock(m);
  while (!lk.Done() && !ctx.Done()) {
    for (const auto& p : lk.NextQueries()) {
      workers.emplace_back([&, p, qctx = qctx] {
        auto id = PeerId::FromBytes(AsBytes(p));
        util::Result<Message> reply =
            id ? request(qctx, *id, req) : util::Result<Message>(id.error());
        std::vector<kad::KadPeer> closer;
        if (reply) {
          closer = reply->closer;
          learnPeers(closer);
        }
        std::lock_guard l(m);
        if (reply) {
          // It answered, so it serves the DHT: it belongs in the table.
          table_.TryAdd(p, false, Clock::now());
          table_.MarkUseful(p, Clock::now());
          std::vector<kad::PeerKey> ids;
          for (auto& c : closer) {
            if (PeerId::FromBytes(AsBytes(c.id))) ids.push_back(std::move(c.id));
          }
          lk.OnResponse(p, ids);
          if (onReply && onReply(p, *reply)) lk.Stop();
        } else {
          lk.OnFailure(p);
          if (!qctx.Done()) table_.Remove(p);
        }
        ++events;
        cv.notify_all();
      });
    }
    uint64_t seen = events;
    ctx.Wait(cv, lock, [&] { return events != seen || lk.Done(); });
  }
  LookupResult res;
  res.stopped = lk.GetState() == kad::Lookup::State::kStopped;
  res.closest = lk.Closest();
  lock.unlock();
  cancelQueries();
  for (auto& w : workers) w.join();
  if (!res.stopped && ctx.Done() && res.closest.empty()) return *ctx.Err();
  return res;
}

util::Result<std::vector<PeerId>> DHT::GetClosestPeers(const util::Context& ctx, ByteView key) {
  LS_TRY(auto res, runLookup(ctx, std::string(AsString(key)), kad::MessageType::kFindNode, {}));
  std::vector<PeerId> out;
  for (const auto& p : res.closest) {
    if (auto id = PeerId::FromBytes(AsBytes(p))) out.push_back(*id);
  }
  return out;
}

util::Status DHT::Provide(const util::Context& ctx, const Cid& key) {
  std::string mh(AsString(key.Multihash()));
  if (!kad::IsValidContentKey(AsBytes(mh))) return util::Error::New("invalid content key");
  auto own = ownAddrs();
  if (own.empty()) return util::Error::New("no addresses to announce");
  (void)providers_.Add(mh, selfKey_, {}, Clock::now());
  {
    std::lock_guard lock(mu_);
    if (provided_.size() < opts_.maxProvidedKeys) provided_.insert(mh);
  }
  LS_TRY(auto res, runLookup(ctx, mh, kad::MessageType::kFindNode, {}));
  if (res.closest.empty()) return util::Error::New("no peer answered the lookup");

  Message add = kad::NewMessage(kad::MessageType::kAddProvider, mh);
  add.providers.push_back(kad::KadPeer{selfKey_, own});
  std::atomic<size_t> accepted{0};
  std::vector<std::thread> senders;
  auto [c, cancel] = util::WithTimeout(ctx, opts_.addProviderTimeout);
  for (const auto& p : res.closest) {
    senders.emplace_back([&, p, c = c] {
      auto id = PeerId::FromBytes(AsBytes(p));
      if (id && sendOneWay(c, *id, add)) ++accepted;
    });
  }
  for (auto& t : senders) t.join();
  cancel();
  if (accepted == 0) return util::Error::New("no peer took the provider record");
  return util::Ok();
}

std::vector<AddrInfo> DHT::FindProviders(const util::Context& ctx, const Cid& key, size_t count,
                                         const std::function<void(const AddrInfo&)>& found) {
  std::string mh(AsString(key.Multihash()));
  std::vector<AddrInfo> out;
  std::set<kad::PeerKey> seen;
  auto enough = [&] { return count > 0 && out.size() >= count; };
  auto emit = [&](const kad::PeerKey& p, const std::vector<std::string>& addrs) {
    if (enough() || !seen.insert(p).second) return;
    auto id = PeerId::FromBytes(AsBytes(p));
    if (!id) return;
    AddrInfo info{*id, {}};
    for (const auto& a : addrs.empty() ? addrsOf(p) : addrs) {
      if (auto ma = Multiaddr::FromBytes(AsBytes(a))) info.addrs.push_back(std::move(*ma));
    }
    if (p != selfKey_ && !info.addrs.empty()) host_.peerstore().AddAddrs(*id, info.addrs);
    out.push_back(info);
    if (found) found(info);
  };
  if (!kad::IsValidContentKey(AsBytes(mh))) return out;
  for (const auto& r : providers_.Get(mh, Clock::now())) emit(r.peer, r.addrs);
  if (enough()) return out;
  (void)runLookup(ctx, mh, kad::MessageType::kGetProviders,
                  [&](const kad::PeerKey&, const Message& reply) {
                    for (const auto& kp : reply.providers) emit(kp.id, kp.addrs);
                    return enough();
                  });
  return out;
}

namespace {

// A random key whose position shares exactly `cpl` leading bits with `self`:
// found by trying random keys, about 2^(cpl+1) hashes.
std::string randomKeyAtCpl(const kad::KadId& self, int cpl) {
  std::string key(32, '\0');
  for (;;) {
    RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size()));
    if (kad::CommonPrefixLen(self, kad::KadIdOf(key)) == cpl) return key;
  }
}

}  // namespace

void DHT::RefreshNow(const util::Context& ctx) { refresh(ctx); }

void DHT::refresh(const util::Context& ctx) {
  if (table_.Size() == 0) return;
  {
    auto [c, cancel] = util::WithTimeout(ctx, kRefreshLookupTimeout);
    (void)runLookup(c, selfKey_, kad::MessageType::kFindNode, {});
    cancel();
  }
  int maxCpl = std::min(table_.MaxCommonPrefixLen(), 15);
  kad::KadId self = kad::KadIdOf(selfKey_);
  for (int cpl = 0; cpl <= maxCpl && !ctx.Done(); ++cpl) {
    auto [c, cancel] = util::WithTimeout(ctx, kRefreshLookupTimeout);
    (void)runLookup(c, randomKeyAtCpl(self, cpl), kad::MessageType::kFindNode, {});
    cancel();
  }
}

}  // namespace lodestash::p2p
