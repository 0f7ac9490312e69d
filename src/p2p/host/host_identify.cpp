// The host's built-in protocols: identify (/ipfs/id/1.0.0, served and asked
// on every new connection) and ping (/ipfs/ping/1.0.0).
#include <openssl/rand.h>

#include <cstring>

#include "p2p/host/host_impl.h"

namespace lodestash::p2p {

namespace {
constexpr size_t kPingSize = 32;
// A ping stream may idle this long between two pings.
constexpr util::Duration kPingIdle = std::chrono::seconds(60);
// Once a ping has begun to arrive, the rest of it must come within this.
constexpr util::Duration kPingRead = std::chrono::seconds(10);
}  // namespace

IdentifyInfo HostImpl::localIdentify(const std::string& observed) const {
  IdentifyInfo info;
  info.protocolVersion = kIdentifyProtocolVersion;
  info.agentVersion = opts_.agentVersion;
  info.publicKey = publicKeyProto_;
  info.listenAddrs = Addrs();
  // What we see of the remote; a relayed connection shows only the relay.
  if (auto a = Multiaddr::Parse(observed); a.ok() && !a->IsCircuit()) info.observedAddr = *a;
  info.protocols = Protocols();
  return info;
}

void HostImpl::registerBuiltins() {
  // The built-ins capture the host itself: they run inside a pool task that
  // holds a reference to it.
  SetStreamHandler(kIdentifyProtocol, [this](const util::Context& life, StreamPtr s) {
    auto [ctx, cancel] = util::WithTimeout(life, kIdentifyTimeout);
    auto st = WriteIdentify(ctx, *s, localIdentify(s->RemoteAddr()));
    cancel();
    if (!st) {
      s->Reset();
      return;
    }
    s->Close();
  });

  // Started once a ping has begun to arrive; it answers that one and hands
  // the stream back until the next, so an idle ping stream holds no thread.
  StreamHandlerOptions ping;
  ping.waitForData = true;
  ping.idleTimeout = kPingIdle;
  SetStreamHandler(
      kPingProtocol,
      [this](const util::Context& life, StreamPtr s) {
        uint8_t buf[kPingSize];
        auto [ctx, cancel] = util::WithTimeout(life, kPingRead);
        auto first = s->Read(ctx, std::span<uint8_t>(buf, kPingSize));
        if (!first.ok() && util::Is(first.error(), ErrEndOfStream)) {  // the pinger is done
          cancel();
          s->Close();
          return;
        }
        bool ok = first.ok();
        ok = ok && ReadExactly(ctx, *s, std::span<uint8_t>(buf + *first, kPingSize - *first)).ok();
        ok = ok && s->Write(ctx, ByteView(buf, kPingSize)).ok();
        cancel();
        if (!ok) {
          s->Reset();
          return;
        }
        ServeAgainWhenReadable(std::move(s), kPingIdle);
      },
      ping);
}

void HostImpl::scheduleIdentify(HostConnPtr conn) {
  {
    // A few at a time: a peer that never answers holds its identify for the
    // whole deadline, and a crowd of such peers must not take the pool.
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (identifying_ >= kMaxIdentifying) {
      identifyQueue_.push_back(std::move(conn));
      return;
    }
    ++identifying_;
  }
  runIdentify(std::move(conn));
}

void HostImpl::runIdentify(HostConnPtr conn) {
  for (;;) {
    PeerId peer = conn->peer;
    bool queued = pool_.Submit([weak = weak_from_this(), conn] {
      auto self = weak.lock();
      if (!self) return;
      self->identifyPeer(conn);
      self->identifyDone();
    });
    if (queued) return;
    limited_("no-handler", "p2p: no free handler to identify {}", peer);
    std::lock_guard lock(mu_);
    if (identifyQueue_.empty() || closed_) {
      --identifying_;
      return;
    }
    conn = std::move(identifyQueue_.front());
    identifyQueue_.pop_front();
  }
}

void HostImpl::identifyDone() {
  HostConnPtr next;
  {
    std::lock_guard lock(mu_);
    // Connections that closed while they waited need no identify.
    while (!identifyQueue_.empty() && identifyQueue_.front()->session->IsClosed()) {
      identifyQueue_.pop_front();
    }
    if (identifyQueue_.empty() || closed_) {
      --identifying_;
      return;
    }
    next = std::move(identifyQueue_.front());
    identifyQueue_.pop_front();
  }
  runIdentify(std::move(next));
}

void HostImpl::identifyPeer(HostConnPtr conn) {
  auto [ctx, cancel] = util::WithTimeout(ctx_, kIdentifyTimeout);
  // ctx named in the capture list: clang before 16 cannot capture a
  // structured binding implicitly.
  auto run = [&, &ctx = ctx]() -> util::Result<IdentifyInfo> {
    LS_TRY(auto s, openOn(ctx, conn, {kIdentifyProtocol}));
    (void)s->CloseWrite();  // the asking side sends nothing
    auto info = ReadIdentify(ctx, *s);
    if (!info) {
      s->Reset();
      return info.error();
    }
    s->Close();
    auto key = UnmarshalPublicKey(info->publicKey);
    if (!key.ok()) return util::Error::Wrap(key.error(), "public key");
    if (!conn->peer.MatchesPublicKey(*key)) {
      return util::Error::New("public key does not match the peer id");
    }
    return info;
  };
  auto info = run();
  cancel();
  if (!info) {
    if (!ctx_.Done() && !conn->session->IsClosed()) {
      limited_("identify", "p2p: identify {}: {}", conn->peer, info.error());
    }
    return;
  }
  const PeerId& p = conn->peer;
  if (info->observedAddr) noteObserved(*conn, *info->observedAddr);
  peerstore_.AddAddrs(p, info->listenAddrs);
  peerstore_.SetProtocols(p, info->protocols);
  peerstore_.SetAgentVersion(p, info->agentVersion);
  peerstore_.SetProtocolVersion(p, info->protocolVersion);
  peerstore_.SetPublicKey(p, info->publicKey);
  PeerEvent ev;
  ev.kind = PeerEvent::Kind::Identified;
  ev.peer = p;
  ev.protocols = info->protocols;
  ev.remoteAddr = conn->remoteAddr.ToString();
  ev.connId = conn->id;
  ev.connKind = conn->kind;
  ev.limited = conn->limited;
  ev.outbound = conn->outbound;
  emit(std::move(ev));
}

void HostImpl::noteObserved(const HostConn& conn, const Multiaddr& observed) {
  // Only what a direct connection from our listening port shows is an
  // address peers could dial: an outbound connection that had to leave from
  // another port shows a mapping nobody can reach.
  if (conn.kind == ConnKind::Relayed || conn.localAddr.TcpPort() != port_) return;
  addrs_.AddObserved(observed, conn.source, util::Clock::now());
}

util::Result<util::Duration> HostImpl::Ping(const util::Context& ctx, const PeerId& peer) {
  LS_TRY(auto s, NewStream(ctx, peer, kPingProtocol));
  uint8_t out[kPingSize], in[kPingSize];
  if (RAND_bytes(out, kPingSize) != 1) return util::Error::New("ping: no random bytes");
  auto start = util::Clock::now();
  if (auto st = s->Write(ctx, ByteView(out, kPingSize)); !st) {
    s->Reset();
    return util::Error::Wrap(st.error(), "ping");
  }
  if (auto st = ReadExactly(ctx, *s, in); !st) {
    s->Reset();
    return util::Error::Wrap(st.error(), "ping");
  }
  auto rtt = util::Clock::now() - start;
  s->Close();
  if (std::memcmp(in, out, kPingSize) != 0) return util::Error::New("ping packet was incorrect");
  return std::chrono::duration_cast<util::Duration>(rtt);
}

}  // namespace lodestash::p2p
