// The AutoNAT v1 client: decides whether the internet can reach this host by
// asking connected peers that serve /libp2p/autonat/1.0.0 to dial it back.
//
// Probes run one at a time on the client's own thread: the first bootDelay
// after start (sooner, newPeerDelay after an AutoNAT server is identified
// while the state is Unknown), then every retryInterval until the state is
// certain (ReachabilityTracker's full confidence), then every
// refreshInterval. A probe sends our addresses (public ones only unless
// allowPrivateAddrs) to a peer picked at random among the candidates and maps
// the answer: OK -> Public, E_DIAL_ERROR -> Private, E_DIAL_REFUSED -> none
// (another probe soon), anything else or a failed exchange -> Unknown.
//
// On every change of the decision the client, in this order, records it
// (Status, then Host::SetLocalReachability), switches the relay service (on
// while Public, off otherwise) through the RelayServiceSwitch hook, and calls
// the subscribers, all on its thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "p2p/autonat/autonat_message.h"
#include "p2p/autonat/reachability_tracker.h"
#include "p2p/host/host.h"
#include "util/context.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace lodestash::p2p {

// The relay service's on/off switch, implemented where the relay service
// lives: a publicly reachable box relays for others, a private one does not.
class RelayServiceSwitch {
 public:
  virtual ~RelayServiceSwitch() = default;
  virtual void SetRelayService(bool enabled) = 0;
};

struct AutoNATClientOptions {
  util::Duration bootDelay = std::chrono::seconds(15);
  util::Duration newPeerDelay = std::chrono::seconds(2);
  util::Duration retryInterval = std::chrono::seconds(90);
  util::Duration refreshInterval = std::chrono::minutes(15);
  // After a refusal, the next probe comes at most this long after.
  util::Duration refusedRetry = std::chrono::seconds(15);
  // One probe's exchange with its server (the server's dial-back included).
  util::Duration requestTimeout = std::chrono::seconds(30);
  // Ask peers seen at private addresses, and send private addresses (LANs,
  // tests); otherwise only public ones count.
  bool allowPrivateAddrs = false;
  // The addresses to have checked; default: the host's advertised ones.
  std::function<std::vector<Multiaddr>()> addrs;
  // Called on every change; may be null. Must outlive the client.
  RelayServiceSwitch* relayService = nullptr;
  util::Log log;
};

// The server refused to dial back (rate limits, our address not public, ...).
inline const util::Error ErrAutoNATRefused = util::Error::New("autonat: dial-back refused");

class AutoNATClient {
 public:
  using Callback = std::function<void(Reachability)>;

  // Starts the probe thread. The host must outlive the client, and the
  // client must be closed before the host is.
  static std::unique_ptr<AutoNATClient> Start(Host& host, AutoNATClientOptions opts = {});
  ~AutoNATClient();
  AutoNATClient(const AutoNATClient&) = delete;
  AutoNATClient& operator=(const AutoNATClient&) = delete;

  // The current decision.
  Reachability Status() const;
  // Subscribers are called on the probe thread after every change; they
  // must not block for long and must not call Close.
  uint64_t Subscribe(Callback cb);
  void Unsubscribe(uint64_t id);

  // Asks `peer` once, now, on the caller's thread: Public or Private as its
  // answer says, ErrAutoNATRefused when it refused, another error when the
  // exchange failed. The answer is not fed into the decision.
  util::Result<Reachability> Probe(const util::Context& ctx, const PeerId& peer);

  // Stops the probe thread (an exchange in flight is cancelled). Safe to
  // call twice; not from a subscriber.
  void Close();

 private:
  AutoNATClient(Host& host, AutoNATClientOptions opts);
  void loop();
  // A probe of a random candidate: the observation, or nullopt for a
  // refusal, or no candidate at all (*none set).
  std::optional<Reachability> probeOnce(bool* none);
  std::vector<PeerId> candidates() const;
  std::vector<Multiaddr> ourAddrs() const;
  void apply(Reachability r);

  // Wakes the loop: shared with the host's event callback, which may still
  // run after the client is gone.
  struct Signal {
    std::mutex mu;
    std::condition_variable_any cv;
    bool wake GUARDED_BY(mu) = false;  // an AutoNAT server was identified
    bool closed GUARDED_BY(mu) = false;
  };

  Host& host_;
  const AutoNATClientOptions opts_;
  util::Context ctx_;
  util::CancelFunc cancel_;
  uint64_t subscription_ = 0;
  std::thread thread_;

  const std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  mutable std::mutex mu_;
  Reachability status_ GUARDED_BY(mu_) = Reachability::Unknown;
  std::map<uint64_t, Callback> subscribers_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;

  // Loop thread only.
  ReachabilityTracker tracker_;
  std::mt19937_64 rng_;
};

}  // namespace lodestash::p2p
