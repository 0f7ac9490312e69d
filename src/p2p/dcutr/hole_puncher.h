// Hole punching (DCUtR): turns a relayed connection into a direct one by a
// synchronised simultaneous open, in both roles.
//
//   auto hp = HolePuncher::Attach(host, {}, log,
//       [](const PeerId& p, const Multiaddr& addr) { ... });
//
// B, the peer reached through a relay (its side of the relayed connection
// is inbound), starts as soon as that connection is up (once per
// connection): if A is known at public addresses it first dials them
// directly; otherwise (or when that fails) it opens /libp2p/dcutr on the
// relayed connection and sends CONNECT with its own addresses. A answers CONNECT with its
// addresses; B measures the round trip, sends SYNC and waits half of it; A dials B's addresses as
// soon as SYNC arrives and B dials A's when its wait ends, so the two SYNs
// cross. Both dial from their listening port; A runs the upgrade as the
// initiator and B as the responder, whichever side the TCP handshake ends
// on (Host::Connect with ConnectOptions::holePunchInitiator). B tries up to
// `attempts` times.
//
// The relayed connection stays open and usable while this happens; the
// host prefers the direct connection for new streams once it is up, and
// `onDirect` is told of it (peer, the direct connection's remote address).
//
// The addresses offered are our observed addresses (most observers first),
// mapped ones and listen addresses, without circuit addresses and without
// loopback ones unless there is nothing else. Addresses received are used
// only when they are IP/TCP, not circuit addresses and not our own, at most
// kMaxHolePunchAddrs.
//
// Bounded: punches running at once (B side: further relayed connections
// are left relayed; A side: further streams are reset), one punch per peer
// at a time, the message size, the addresses kept, and log lines
// (rate-limited). A stream that arrives on a connection that is not our
// outbound relayed one is reset. Thread-safe; closes with the host.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "p2p/dcutr/dcutr_message.h"
#include "p2p/host/host.h"
#include "util/log.h"
#include "util/log_limiter.h"
#include "util/thread_annotations.h"

namespace lodestash::p2p::dcutr {

struct HolePunchOptions {
  size_t attempts = 3;
  size_t maxConcurrent = 8;
  // The whole exchange on one dcutr stream.
  util::Duration streamTimeout = std::chrono::seconds(60);
  // B's direct dial to A's public addresses before it tries a punch.
  util::Duration directDialTimeout = std::chrono::seconds(5);
};

class HolePuncher final : public HostService, public std::enable_shared_from_this<HolePuncher> {
 public:
  using DirectCallback = std::function<void(const PeerId& peer, const Multiaddr& remote)>;

  // Registers the dcutr handler and the trigger on the host, and adds the
  // service to it.
  static std::shared_ptr<HolePuncher> Attach(Host& host, HolePunchOptions opts, util::Log log,
                                             DirectCallback onDirect = {});
  ~HolePuncher() override;
  void Close() override;

  HolePuncher(Host& host, HolePunchOptions opts, util::Log log, DirectCallback onDirect);

 private:
  void onPeerEvent(const PeerEvent& ev);
  // B's side, on a thread of its own.
  void initiate(const PeerId& peer);
  // One CONNECT/SYNC exchange and dial as B; true once direct.
  util::Result<bool> attemptAsB(const util::Context& ctx, const PeerId& peer);
  // A's side: the handler of /libp2p/dcutr.
  void serve(const util::Context& life, StreamPtr s);
  std::vector<Multiaddr> ourAddrs() const;
  std::vector<Multiaddr> usable(const std::vector<Multiaddr>& theirs) const;
  // Reports a direct connection to `peer` when there is one now.
  bool reportDirect(const PeerId& peer, const char* how);
  bool enter(const PeerId& peer);
  void leave(const PeerId& peer);

  Host& host_;
  const HolePunchOptions opts_;
  util::LogLimiter limited_;
  util::Log log_;
  DirectCallback onDirect_;
  util::Context ctx_ = util::Context::Background();
  util::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<PeerId> active_ GUARDED_BY(mu_);       // peers with a punch under way
  std::deque<uint64_t> handled_ GUARDED_BY(mu_);  // relayed connections seen, newest last
  size_t threads_ GUARDED_BY(mu_) = 0;            // B-side threads running
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t subscription_ GUARDED_BY(mu_) = 0;
};

}  // namespace lodestash::p2p::dcutr
