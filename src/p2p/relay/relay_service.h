// The circuit relay v2 hop service: holds reservations for peers that
// cannot be reached directly and relays connections to them.
//
//   auto svc = RelayService::Attach(host, identityKey, RelayResources{}, log);
//   host.SetRelayService(true);  // AutoNAT or configuration switches it
//
// The service serves /libp2p/circuit/relay/0.2.0/hop only while the host's
// relay switch is on (Host::SetRelayService); switching it off drops the
// reservations, while circuits already relayed run to their limits.
//
// RESERVE (over a direct connection only): a reservation for the sender,
// valid for reservationTtl while its connection to us stays up, answered
// with our addresses, a voucher signed with our key and the limit every
// relayed connection gets. A peer renewing its reservation keeps one.
// CONNECT to a peer with a live reservation: asks it over the stop protocol
// on its existing connection (never dialling), and on OK splices the two
// streams. Each relayed connection may carry limit.dataBytes in each
// direction and last limit.durationSeconds; past either both streams are
// reset. A clean end of one side is passed on as a half-close.
//
// Bounded: reservations in total and per source address, circuits in total
// and per peer (as source or destination), hop requests being served, and
// the log lines refusals produce (rate-limited). Each circuit holds two
// threads while it lives. Thread-safe; Close (or the host's Close) ends
// every circuit.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "p2p/host/host.h"
#include "p2p/relay/relay_message.h"
#include "util/log.h"
#include "util/log_limiter.h"
#include "util/thread_annotations.h"

namespace lodestash::p2p::relay {

struct RelayResources {
  util::Duration reservationTtl = std::chrono::hours(1);
  size_t maxReservations = 128;
  size_t maxReservationsPerSource = 8;  // per IPv4 address (or IPv6 address)
  size_t maxCircuits = 32;
  size_t maxCircuitsPerPeer = 16;
  // What every relayed connection may carry.
  ConnLimit limit{120, 128 << 10};
  // Bytes copied at a time in each direction of a circuit.
  size_t bufferSize = 16 << 10;
  // Addresses of ours handed out with a reservation.
  size_t maxAddrs = 8;
  // Hop requests served at once, in total and per peer.
  size_t maxRequests = 64;
  size_t maxRequestsPerPeer = 4;
};

class RelayService final : public HostService, public std::enable_shared_from_this<RelayService> {
 public:
  // Builds the service, adds it to the host and registers it as the host's
  // relay switch. `identityKey` is the host's 64-byte key (for vouchers).
  static std::shared_ptr<RelayService> Attach(Host& host, Bytes identityKey, RelayResources res,
                                              util::Log log);
  ~RelayService() override;

  // Stops serving and ends every circuit (waits briefly for their threads).
  void Close() override;

  bool Serving() const;
  size_t NumReservations() const;
  size_t NumCircuits() const;

  RelayService(Host& host, Bytes identityKey, RelayResources res, util::Log log);

 private:
  struct Circuit;
  struct Resv {
    util::Clock::time_point expires;
    std::string source;
  };
  void apply(bool on);
  void onPeerEvent(const PeerEvent& ev);
  void serveHop(const util::Context& life, StreamPtr s);
  void reserve(const util::Context& ctx, const StreamPtr& s);
  void connect(const util::Context& ctx, const StreamPtr& s, const HopMessage& req);
  // Answers a hop request with a status and ends the stream (a refusal is
  // logged, rate-limited, under `key`).
  void answer(const util::Context& ctx, const StreamPtr& s, Status status,
              std::optional<ConnLimit> limit = std::nullopt);
  void dropExpiredLocked(util::Clock::time_point now) REQUIRES(mu_);
  void startCircuit(StreamPtr src, StreamPtr dst);
  void copy(const std::shared_ptr<Circuit>& c, bool forward);
  void circuitDone(const PeerId& src, const PeerId& dst);

  Host& host_;
  const Bytes key_;
  const RelayResources res_;
  util::LogLimiter limited_;
  util::Context ctx_ = util::Context::Background();
  util::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool on_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t subscription_ GUARDED_BY(mu_) = 0;
  std::map<PeerId, Resv> reservations_ GUARDED_BY(mu_);
  std::map<std::string, size_t> perSource_ GUARDED_BY(mu_);
  std::map<PeerId, size_t> circuitsPerPeer_ GUARDED_BY(mu_);
  size_t circuits_ GUARDED_BY(mu_) = 0;
};

}  // namespace lodestash::p2p::relay
