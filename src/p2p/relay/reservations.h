// Reservations held with static relays, so peers can reach this host
// through them when it cannot be dialled directly.
//
//   auto r = Reservations::Attach(host, staticRelays, {}, log,
//       [](const std::vector<Multiaddr>& addrs) { ... });
//
// Every relay of the list is a candidate, in the order given, and a
// reservation is sought with each of them: a direct connection, a hop
// RESERVE, and the answer checked (status OK, an expiry in the future, and
// a voucher, when the relay sends one, signed by that relay for us). A
// reservation is renewed before it expires (when refreshBefore is left, or
// at half its life if that is shorter) and sought again at once when the
// connection to the relay closes. A relay that refuses or cannot be reached
// is tried again after a back-off that doubles from minBackoff up to
// maxBackoff.
//
// The circuit addresses of the reservations held (`<relay addr>/p2p/<relay>/
// p2p-circuit`) are set as the host's relay addresses (AddrManager), so
// identify and the DHT advertise them, and passed to `onChange` whenever they
// change (on the reservation thread; it must not block for long).
//
// One thread; Close (or the host's Close) stops it. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/host/host.h"
#include "util/log.h"
#include "util/log_limiter.h"
#include "util/thread_annotations.h"

namespace lodestash::p2p::relay {

struct ReservationOptions {
  util::Duration refreshBefore = std::chrono::minutes(2);
  util::Duration minBackoff = std::chrono::seconds(5);
  util::Duration maxBackoff = std::chrono::minutes(5);
  // Connecting to a relay and the reservation exchange.
  util::Duration requestTimeout = std::chrono::seconds(30);
};

class Reservations final : public HostService, public std::enable_shared_from_this<Reservations> {
 public:
  using Callback = std::function<void(const std::vector<Multiaddr>& circuitAddrs)>;

  // Starts holding reservations with `relays` and adds itself to the host.
  static std::shared_ptr<Reservations> Attach(Host& host, std::vector<AddrInfo> relays,
                                              ReservationOptions opts, util::Log log,
                                              Callback onChange = {});
  ~Reservations() override;
  void Close() override;

  // The circuit addresses of the reservations held now, in relay order.
  std::vector<Multiaddr> Addrs() const;

  Reservations(Host& host, std::vector<AddrInfo> relays, ReservationOptions opts, util::Log log,
               Callback onChange);

 private:
  struct Slot {
    AddrInfo relay;
    bool held = false;
    util::Clock::time_point expires{}, refreshAt{}, nextTry{};
    util::Duration backoff{};
    std::vector<Multiaddr> addrs;
  };
  void loop();
  void onPeerEvent(const PeerEvent& ev);
  // One reservation exchange: the circuit addresses and the time left.
  struct Granted {
    std::vector<Multiaddr> addrs;
    util::Duration ttl;
  };
  util::Result<Granted> reserve(const util::Context& ctx, const AddrInfo& relay);
  void publish();

  Host& host_;
  const ReservationOptions opts_;
  util::LogLimiter limited_;
  util::Log log_;
  Callback onChange_;
  util::Context ctx_ = util::Context::Background();
  util::CancelFunc cancel_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Slot> slots_ GUARDED_BY(mu_);
  bool wake_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t subscription_ GUARDED_BY(mu_) = 0;
  std::vector<Multiaddr> published_ GUARDED_BY(mu_);
};

}  // namespace lodestash::p2p::relay
