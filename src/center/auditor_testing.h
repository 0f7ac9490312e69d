// Networks for auditor tests: a fake one with providers of scripted
// behaviour (holding blocks, refusing, stalling, lying) and the DHT's
// announcements, and a recorder in front of a real one; both keep every call
// the auditor made, in order.
//
//   FakeAuditorNetwork net;
//   auto& p = net.AddPeer(1);          // a provider with room
//   p.blocks[hash] = data;
//   net.Announce(hash, p.id);          // what a real provider does after a store
//   Auditor a(net, *ledger, roster, timing, log.Log());
//   a.walk(ctx);
//   EXPECT_EQ(net.Calls("retrieve"), (std::vector<std::string>{...}));
//
// Thread-safe; a stalled exchange waits for its context only.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "center/auditor_network.h"
#include "crypto/cryptostore.h"
#include "p2p/core/keys.h"

namespace lodestash::center::testing {

// The calls an auditor made on a network, as "<op> <peer or hash>[ <hash>]"
// texts in order, with a hook that sees each call before it is served.
class CallLog {
 public:
  // Called with the text of every call before it is served (from the
  // auditor's thread), e.g. to end the pass's context at a chosen step.
  void OnCall(std::function<void(const std::string&)> fn) {
    std::lock_guard lk(callMu_);
    onCall_ = std::move(fn);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lk(callMu_);
    return calls_;
  }
  // The arguments of the calls of one operation ("retrieve <peer> <hash>"
  // gives "<peer> <hash>").
  std::vector<std::string> Calls(const std::string& op) const {
    std::vector<std::string> out;
    for (const std::string& c : Calls()) {
      if (c.starts_with(op + " ")) out.push_back(c.substr(op.size() + 1));
    }
    return out;
  }
  void ClearCalls() {
    std::lock_guard lk(callMu_);
    calls_.clear();
  }

 protected:
  void call(std::string c) {
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lk(callMu_);
      calls_.push_back(c);
      fn = onCall_;
    }
    if (fn) fn(c);
  }

 private:
  mutable std::mutex callMu_;
  std::vector<std::string> calls_;                  // guarded by callMu_
  std::function<void(const std::string&)> onCall_;  // guarded by callMu_
};

// Forwards to a real network and records every call.
class RecordingAuditorNetwork : public AuditorNetwork, public CallLog {
 public:
  explicit RecordingAuditorNetwork(AuditorNetwork& inner) : inner_(inner) {}
  bool HasDHT() const override { return inner_.HasDHT(); }
  bool HasPeers() const override { return inner_.HasPeers(); }
  util::Result<std::vector<p2p::AddrInfo>> FindHashProviders(
      const util::Context& ctx, std::string_view hash, size_t count,
      const std::function<bool(const p2p::AddrInfo&)>& enough) override {
    call("find " + std::string(hash));
    return inner_.FindHashProviders(ctx, hash, count, enough);
  }
  std::vector<p2p::AddrInfo> FindRoleProviders(const util::Context& ctx, size_t count) override {
    call("findrole");
    return inner_.FindRoleProviders(ctx, count);
  }
  util::Status Connect(const util::Context& ctx, const p2p::AddrInfo& info) override {
    call("connect " + info.id.ToString());
    return inner_.Connect(ctx, info);
  }
  util::Result<protocol::StatResponse> Stat(const util::Context& ctx,
                                            const p2p::PeerId& id) override {
    call("stat " + id.ToString());
    return inner_.Stat(ctx, id);
  }
  util::Result<protocol::RetrieveResponse> Retrieve(const util::Context& ctx, const p2p::PeerId& id,
                                                    std::string_view hash) override {
    call("retrieve " + id.ToString() + " " + std::string(hash));
    return inner_.Retrieve(ctx, id, hash);
  }
  util::Result<protocol::StoreResponse> Store(const util::Context& ctx, const p2p::PeerId& id,
                                              std::string_view hash, ByteView data) override {
    call("store " + id.ToString() + " " + std::string(hash));
    return inner_.Store(ctx, id, hash, data);
  }

 private:
  AuditorNetwork& inner_;
};

class FakeAuditorNetwork : public AuditorNetwork, public CallLog {
 public:
  struct Peer {
    p2p::PeerId id;
    std::vector<p2p::Multiaddr> addrs;
    bool reachable = true;    // Connect succeeds
    bool answers = true;      // exchanges are answered (else the stream fails)
    bool stall = false;       // every exchange waits until its context ends
    bool statOnly = false;    // stat is answered, retrieve and store fail
    bool wrongBytes = false;  // retrieve answers found with other bytes
    bool keepStores = true;   // a store answered ok keeps (and announces) the block
    std::string refuseStore;  // non-empty: store answered ok=false with this text
    protocol::StatResponse stat;
    std::map<std::string, Bytes> blocks;
  };

  // A provider with a fixed identity from `seed`, 1 GiB free and a signing
  // key of 32 bytes of `seed`.
  Peer& AddPeer(uint8_t seed) {
    std::lock_guard lk(mu_);
    Peer p;
    p.id = PeerOf(seed);
    p.addrs.push_back(*p2p::Multiaddr::Parse(fmt::format("/ip4/127.0.0.1/tcp/{}", 20000 + seed)));
    p.stat = protocol::StatResponse{true, 1 << 30, 0, 1 << 30, Bytes(32, seed)};
    return peers_[p.id.ToString()] = std::move(p);
  }
  // The peer's record; change it between passes, not while one runs.
  Peer& At(const p2p::PeerId& id) {
    std::lock_guard lk(mu_);
    return peers_.at(id.ToString());
  }
  static p2p::PeerId PeerOf(uint8_t seed) {
    return p2p::PeerId::FromEd25519(
        p2p::Ed25519PublicFromPrivate(p2p::Ed25519PrivateFromSeed(Bytes(32, seed))));
  }

  // A DHT provider record for the chunk (appended in arrival order).
  void Announce(const std::string& hash, const p2p::PeerId& id) {
    std::lock_guard lk(mu_);
    records_[hash].push_back(addrInfoLocked(id));
  }
  // A record exactly as given (garbage: unknown peers, no addresses, ...).
  void AnnounceRaw(const std::string& hash, p2p::AddrInfo info) {
    std::lock_guard lk(mu_);
    records_[hash].push_back(std::move(info));
  }
  void AnnounceRole(const p2p::PeerId& id) {
    std::lock_guard lk(mu_);
    roles_.push_back(addrInfoLocked(id));
  }

  void SetDHT(bool on) {
    std::lock_guard lk(mu_);
    dht_ = on;
  }
  // Whether the DHT's routing table holds a peer (it does unless told);
  // without one every lookup finds nothing.
  void SetRoutingPeers(bool any) {
    std::lock_guard lk(mu_);
    routingPeers_ = any;
  }
  // ---- AuditorNetwork ----

  bool HasDHT() const override {
    std::lock_guard lk(mu_);
    return dht_;
  }
  bool HasPeers() const override {
    std::lock_guard lk(mu_);
    return dht_ && routingPeers_;
  }
  util::Result<std::vector<p2p::AddrInfo>> FindHashProviders(
      const util::Context& ctx, std::string_view hash, size_t count,
      const std::function<bool(const p2p::AddrInfo&)>& enough) override {
    call("find " + std::string(hash));
    if (hash.size() != 64) return util::Error::New("decode hash: invalid hex text");
    std::vector<p2p::AddrInfo> out;
    std::lock_guard lk(mu_);
    if (!routingPeers_) return out;  // no one to ask
    for (const auto& r : records_[std::string(hash)]) {
      if (ctx.Done() || out.size() >= count) break;
      out.push_back(r);
      if (enough && enough(r)) break;
    }
    return out;
  }
  std::vector<p2p::AddrInfo> FindRoleProviders(const util::Context&, size_t count) override {
    call("findrole");
    std::lock_guard lk(mu_);
    if (!routingPeers_) return {};
    std::vector<p2p::AddrInfo> out = roles_;
    if (out.size() > count) out.resize(count);
    return out;
  }
  util::Status Connect(const util::Context& ctx, const p2p::AddrInfo& info) override {
    call("connect " + info.id.ToString());
    std::unique_lock lk(mu_);
    auto it = peers_.find(info.id.ToString());
    if (it == peers_.end() || !it->second.reachable || info.addrs.empty()) {
      return util::Error::New("dial: connection refused");
    }
    if (it->second.stall) return stallLocked(ctx, lk);
    return util::Ok();
  }
  util::Result<protocol::StatResponse> Stat(const util::Context& ctx,
                                            const p2p::PeerId& id) override {
    call("stat " + id.ToString());
    std::unique_lock lk(mu_);
    LS_TRY(Peer * p, answering(ctx, lk, id));
    return p->stat;
  }
  util::Result<protocol::RetrieveResponse> Retrieve(const util::Context& ctx, const p2p::PeerId& id,
                                                    std::string_view hash) override {
    call("retrieve " + id.ToString() + " " + std::string(hash));
    std::unique_lock lk(mu_);
    LS_TRY(Peer * p, answering(ctx, lk, id));
    if (p->statOnly) return util::Error::New("stream reset");
    protocol::RetrieveResponse r;
    auto b = p->blocks.find(std::string(hash));
    if (b == p->blocks.end()) {
      r.Error = "block not found";
      return r;
    }
    r.Found = true;
    r.Data = b->second;
    if (p->wrongBytes) r.Data.push_back(0);
    return r;
  }
  util::Result<protocol::StoreResponse> Store(const util::Context& ctx, const p2p::PeerId& id,
                                              std::string_view hash, ByteView data) override {
    call("store " + id.ToString() + " " + std::string(hash));
    std::unique_lock lk(mu_);
    LS_TRY(Peer * p, answering(ctx, lk, id));
    if (p->statOnly) return util::Error::New("stream reset");
    protocol::StoreResponse r;
    if (!p->refuseStore.empty()) {
      r.Error = p->refuseStore;
      return r;
    }
    if (crypto::ContentHash(data) != hash) {
      r.Error = "block data does not match its hash";
      return r;
    }
    r.OK = true;
    if (p->keepStores) {
      p->blocks[std::string(hash)] = Bytes(data.begin(), data.end());
      p->stat.UsedBytes += static_cast<int64_t>(data.size());
      p->stat.FreeBytes -= static_cast<int64_t>(data.size());
      records_[std::string(hash)].push_back(addrInfoLocked(p->id));
    }
    return r;
  }

 private:
  p2p::AddrInfo addrInfoLocked(const p2p::PeerId& id) {
    auto it = peers_.find(id.ToString());
    return p2p::AddrInfo{id, it == peers_.end() ? std::vector<p2p::Multiaddr>{} : it->second.addrs};
  }
  util::Status stallLocked(const util::Context& ctx, std::unique_lock<std::mutex>& lk) {
    ctx.Wait(cv_, lk, [] { return false; });
    return *ctx.Err();
  }
  util::Result<Peer*> answering(const util::Context& ctx, std::unique_lock<std::mutex>& lk,
                                const p2p::PeerId& id) {
    auto it = peers_.find(id.ToString());
    if (it == peers_.end() || !it->second.reachable || !it->second.answers) {
      return util::Error::New("stream: connection refused");
    }
    if (it->second.stall) return stallLocked(ctx, lk).error();
    return &it->second;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;     // never notified: stalls end with their context
  std::map<std::string, Peer> peers_;  // guarded by mu_
  std::map<std::string, std::vector<p2p::AddrInfo>> records_;  // guarded by mu_
  std::vector<p2p::AddrInfo> roles_;                           // guarded by mu_
  bool dht_ = true;                                            // guarded by mu_
  bool routingPeers_ = true;                                   // guarded by mu_
};

}  // namespace lodestash::center::testing
