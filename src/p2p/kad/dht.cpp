/*
 * Runs the serving and upkeep side of the DHT on a host. Create hooks a stream handler and a peer
 * event callback to the object; Identified events feed the routing table, while an incoming stream
 * passes through serve, which counts it, to serveOne, which reads a request, has
 * kad::HandleRequest answer it and hands the stream back to the host. Bootstrap starts one thread
 * that refreshes the table, expires provider records and republishes announced keys. These paths
 * share mu_ and signal through wake_. Close has to unhook the callbacks, cancel, join the thread
 * and wait for running serves, in that order, before the object can go.
 */
#include "p2p/kad/dht.h"

#include <algorithm>

#include "p2p/kad/kad_handler.h"
#include "p2p/core/length_prefixed.h"

namespace lodestash::p2p {

using Clock = std::chrono::steady_clock;

// Fields are initialised in the order the class declares them, and this chain depends on it: self_
// gives selfKey_, which table_ and providers_ need. opts has been moved from by then, so later
// initialisers read opts_.
DHT::DHT(Host& host, DHTOptions opts)
    : host_(host),
      opts_(std::move(opts)),
      self_(host.ID()),
      selfKey_(AsString(self_.ToBytes())),
      table_(selfKey_),
      providers_(opts_.providerLimits, selfKey_),
      life_(util::WithCancel(util::Context::Background())),
      refusals_(opts_.log) {}

util::Result<std::unique_ptr<DHT>> DHT::Create(Host& host, DHTOptions opts) {
  if (!host.ID().Valid()) return util::Error::New("host has no identity");
  std::unique_ptr<DHT> d(new DHT(host, std::move(opts)));
  // The callbacks hold this plain pointer. Returning the unique_ptr moves ownership but not the
  // object, and Close unhooks both callbacks before the object is destroyed.
  DHT* raw = d.get();
  StreamHandlerOptions serving;
  serving.waitForData = true;  // the asking side speaks first
  serving.idleTimeout = d->opts_.idleStreamTimeout;
  serving.maxInFlight = d->opts_.maxServing;
  serving.maxInFlightPerPeer = d->opts_.maxServingPerPeer;
  host.SetStreamHandler(
      d->opts_.protocol,
      [raw](const util::Context& ctx, StreamPtr s) { raw->serve(ctx, std::move(s)); }, serving);
  // Subscribing comes before the sweep of connected peers, so a peer identified between the two
  // steps is not missed.
  d->subscription_ = host.SubscribePeerEvents([raw](const PeerEvent& ev) { raw->onPeerEvent(ev); });
  // Peers connected before the DHT existed count too.
  d->addConnectedPeers();
  return d;
}

size_t DHT::addConnectedPeers() {
  size_t added = 0;
  for (const auto& c : host_.Peers()) {
    if (!host_.peerstore().SupportsProtocol(c.peer, opts_.protocol)) continue;
    kad::PeerKey key(AsString(c.peer.ToBytes()));
    // Only kAdded counts, so peers already in the table leave the result at 0; runLookup reads the
    // table again only when it is above 0.
    if (table_.TryAdd(key, true, Clock::now()) == kad::RoutingTable::AddResult::kAdded) ++added;
  }
  return added;
}

DHT::~DHT() { Close(); }

void DHT::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set before the teardown starts, so that serve and Bootstrap turn newcomers away from here
    // on.
    closed_ = true;
  }
  host_.RemoveStreamHandler(opts_.protocol);
  host_.UnsubscribePeerEvents(subscription_);
  life_.second();
  wake_.notify_all();
  // mu_ must not be held across this join: maintain takes it on every pass and could then never
  // finish.
  if (maintainer_.joinable()) maintainer_.join();
  // Streams being served see the cancelled lifetime and end; wait for them,
  // since they use this object.
  std::unique_lock lock(mu_);
  wake_.wait(lock, [&] { return activeServes_ == 0; });
}

util::Status DHT::Bootstrap(const util::Context& lifetime) {
  std::lock_guard lock(mu_);
  if (closed_) return util::Error::New("dht closed");
  // A second call succeeds without starting another thread, and its lifetime is not used.
  if (maintainer_.joinable()) return util::Ok();
  // The loops end with whichever ends first: the box lifetime or Close.
  auto [ctx, cancel] = util::WithCancel(lifetime);
  maintainer_ = std::thread([this, ctx = ctx, cancel = cancel, life = life_.first] {
    // If Close has already cancelled life, std::stop_callback runs cancel right here in its
    // constructor, so maintain still ends.
    std::stop_callback onClose(life.Token(), cancel);
    maintain(ctx);
    cancel();
  });
  return util::Ok();
}

void DHT::onPeerEvent(const PeerEvent& ev) {
  if (ev.kind != PeerEvent::Kind::Identified) return;
  kad::PeerKey key(AsString(ev.peer.ToBytes()));
  bool speaksDht =
      std::find(ev.protocols.begin(), ev.protocols.end(), opts_.protocol) != ev.protocols.end();
  if (!speaksDht) {
    // A peer that stopped offering the DHT is no use in the table.
    table_.Remove(key);
    return;
  }
  // Read before TryAdd, because a successful add hides that the table was empty. Going from 0 to 1
  // peers asks for a refresh; going from 1 to 2 does not.
  bool wasEmpty = table_.Size() == 0;
  if (table_.TryAdd(key, true, Clock::now()) == kad::RoutingTable::AddResult::kAdded && wasEmpty) {
    // The first peer: fill the rest of the table from it at once.
    std::lock_guard lock(mu_);
    refreshWanted_ = true;
    wake_.notify_all();
  }
}

std::vector<std::string> DHT::ownAddrs() {
  std::vector<std::string> out;
  for (const auto& a : host_.Addrs()) {
    // The IPv4 wildcard address is of no use to a remote peer. If nothing else is left the list is
    // empty, and Provide then fails.
    if (a.ToString().find("0.0.0.0") != std::string::npos) continue;
    auto b = a.ToBytes();
    out.emplace_back(b.begin(), b.end());
  }
  return out;
}

std::vector<std::string> DHT::addrsOf(const kad::PeerKey& p) {
  if (p == selfKey_) return ownAddrs();
  auto id = PeerId::FromBytes(AsBytes(p));
  if (!id) return {};
  std::vector<std::string> out;
  for (const auto& a : host_.peerstore().Addrs(*id)) {
    // Relayed addresses are not passed on. A peer known only by those yields an empty list, which
    // makes CloserPeers skip it.
    if (a.IsCircuit()) continue;
    auto b = a.ToBytes();
    out.emplace_back(b.begin(), b.end());
  }
  return out;
}

// Built anew for each request, so that now is the time of that request. It borrows the table and
// the store, and its lambdas capture this, so it must not outlive the DHT.
kad::HandlerEnv DHT::handlerEnv() {
  kad::HandlerEnv env;
  env.table = &table_;
  env.providers = &providers_;
  env.addrsOf = [this](const kad::PeerKey& p) { return addrsOf(p); };
  env.connected = [this](const kad::PeerKey& p) {
    auto id = PeerId::FromBytes(AsBytes(p));
    return id && host_.ConnectednessTo(*id) == Connectedness::Connected;
  };
  env.now = Clock::now();
  return env;
}

void DHT::logRefusal(const PeerId& from, const std::string& what, const util::Error& err) {
  refusals_("refused", "dht: refused {} from {}: {}", what, from, err.Message());
}

void DHT::serve(const util::Context& hostLife, StreamPtr s) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      s->Reset();
      return;
    }
    // Raised under the same lock that checked closed_: Close either has this stream turned away or
    // waits for it.
    ++activeServes_;
  }
  struct Done {
    DHT* d;
    ~Done() {
      // The notification is sent with mu_ held, so Close cannot see the count reach 0 and let the
      // object be destroyed while notify_all is still using wake_.
      std::lock_guard lock(d->mu_);
      --d->activeServes_;
      d->wake_.notify_all();
    }
  } done{this};
  // Serving ends with the host or with this DHT, whichever closes first.
  util::LinkedContext linked(hostLife, life_.first);
  serveOne(linked.Get(), s);
}

void DHT::serveOne(const util::Context& life, StreamPtr& s) {
  PeerId from = s->RemotePeer();
  kad::PeerKey fromKey(AsString(from.ToBytes()));
  ByteStreamRef<Stream> bs(*s);
  // The host starts this once the request has begun to arrive.
  auto [ctx, cancel] = util::WithTimeout(life, opts_.requestTimeout);
  // The one deadline covers reading the request and writing the reply. With the default of 10
  // seconds, a request that takes 7 to arrive leaves 3 for the rest.
  auto frame = ReadLengthPrefixed(ctx, bs, kad::kMaxMessageSize);
  if (!frame) {
    cancel();
    // Only oversized messages are logged here; timeouts and broken streams end in a reset without
    // a line.
    if (util::Is(frame.error(), ErrMessageTooLarge)) logRefusal(from, "message", frame.error());
    s->Reset();
    return;
  }
  if (!*frame) {  // the remote closed its side: done
    cancel();
    s->Close();
    return;
  }
  auto req = kad::DecodeMessage(**frame);
  frame->reset();  // the request's bytes go before the reply is built
  if (!req) {
    cancel();
    logRefusal(from, "message", req.error());
    s->Reset();
    return;
  }
  auto reply = kad::HandleRequest(handlerEnv(), fromKey, *req);
  if (!reply) {
    cancel();
    logRefusal(from, kad::TypeName(req->type), reply.error());
    s->Reset();
    return;
  }
  // An accepted ADD_PROVIDER yields an empty optional: nothing is written, and the stream goes
  // straight back to waiting.
  if (*reply) {
    Bytes out = kad::EncodeFrame(**reply);
    if (out.size() > kad::kMaxMessageSize || !s->Write(ctx, out)) {
      cancel();
      s->Reset();
      return;
    }
  }
  cancel();
  // Between requests the stream holds no thread.
  host_.ServeAgainWhenReadable(std::move(s), opts_.idleStreamTimeout);
}

void DHT::maintain(util::Context ctx) {
  auto now = Clock::now();
  auto nextRefresh = now;  // the first refresh runs at once
  auto nextExpire = now + opts_.expireInterval;
  auto nextRepublish = now + opts_.republishInterval;
  while (!ctx.Done()) {
    now = Clock::now();
    if (now >= nextRefresh) {
      refresh(ctx);
      // Counted from the end of the refresh, so a long one does not leave the next already due.
      nextRefresh = Clock::now() + opts_.refreshInterval;
    }
    if (now >= nextExpire) {
      providers_.Expire(now);
      nextExpire = now + opts_.expireInterval;
    }
    if (now >= nextRepublish) {
      republish(ctx);
      nextRepublish = Clock::now() + opts_.republishInterval;
    }
    // Sleeps until the earliest task. With the default intervals, a first refresh that takes 20
    // seconds puts the next at 10 min 20 s, ahead of expiry at 1 hour and republishing at 22
    // hours.
    auto until = std::min({nextRefresh, nextExpire, nextRepublish});
    std::unique_lock lock(mu_);
    auto [waitCtx, cancel] = util::WithDeadline(ctx, until);
    waitCtx.Wait(wake_, lock, [&] { return refreshWanted_; });
    cancel();
    // The flag stays set until it is taken here, so a request made while a refresh was running
    // still leads to another one.
    if (refreshWanted_) {
      refreshWanted_ = false;
      nextRefresh = Clock::now();
    }
  }
}

void DHT::republish(const util::Context& ctx) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    // Works on a copy because Provide locks mu_ itself, and holding it across the calls would
    // deadlock.
    keys.assign(provided_.begin(), provided_.end());
  }
  for (const auto& mh : keys) {
    if (ctx.Done()) return;
    auto [c, cancel] = util::WithTimeout(ctx, opts_.addProviderTimeout);
    // Only multihashes are remembered, and Provide uses nothing else of the Cid, so the raw codec
    // serves for content of other codecs too.
    auto st = Provide(c, Cid(kCodecRaw, ToBytes(mh)));
    cancel();
    // A failed key stays in provided_ and is tried again in the next round. Failures caused by
    // shutdown are not logged.
    if (!st && !ctx.Done()) {
      opts_.log("dht: republish {} failed: {}", Cid(kCodecRaw, ToBytes(mh)).ToString(),
                st.error().Message());
    }
  }
}

util::Result<std::unique_ptr<DHT>> StartDHT(const util::Context& lifetime, Host& host,
                                            util::Log log) {
  DHTOptions opts;
  opts.protocol = std::string(kDhtProtocolPrefix) + "/kad/1.0.0";
  opts.log = std::move(log);
  auto d = DHT::Create(host, std::move(opts));
  if (!d) return util::Error::Wrap(d.error(), "create dht");
  // On failure d is destroyed on return, and its destructor runs Close, which takes the callbacks
  // off the host again.
  if (auto st = (*d)->Bootstrap(lifetime); !st)
    return util::Error::Wrap(st.error(), "bootstrap dht");
  return d;
}

}  // namespace lodestash::p2p
