// The Kademlia DHT of a box: answers other boxes' queries (server mode), and
// announces and finds provider records for content keys.
//
// The routing table fills from connected peers whose identify lists the DHT
// protocol and from peers that answer our queries; there is no bootstrap
// list. Requests go out one stream each; incoming streams are served in a
// loop until the remote closes them. Every wait is bounded by the caller's
// Context and by a 10-second deadline per request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/multiformats/cid.h"
#include "p2p/host/host.h"
#include "p2p/kad/kad_handler.h"
#include "p2p/kad/kad_message.h"
#include "p2p/kad/kad_provider_store.h"
#include "p2p/kad/kad_routing_table.h"
#include "util/context.h"
#include "util/log.h"
#include "util/log_limiter.h"

namespace lodestash::p2p {

inline constexpr std::string_view kDhtProtocolPrefix = "/lodestash";
inline constexpr std::string_view kDhtProtocol = "/lodestash/kad/1.0.0";

inline const util::Error ErrNoPeersInTable = util::Error::New("failed to find any peer in table");

struct DHTOptions {
  std::string protocol = std::string(kDhtProtocol);
  util::Log log;
  util::Duration requestTimeout = std::chrono::seconds(10);
  util::Duration addProviderTimeout = std::chrono::seconds(30);
  // An incoming stream is closed after this long without a request; once a
  // request has begun to arrive, all of it must come within requestTimeout.
  // Between requests a stream holds no thread.
  util::Duration idleStreamTimeout = std::chrono::minutes(1);
  // Incoming requests served at once, in total and per remote peer (more
  // are refused: their streams are reset).
  size_t maxServing = 64;
  size_t maxServingPerPeer = 8;
  util::Duration refreshInterval = std::chrono::minutes(10);
  util::Duration republishInterval = std::chrono::hours(22);
  util::Duration expireInterval = std::chrono::hours(1);
  kad::ProviderLimits providerLimits;
  // Most keys this host re-announces on its own.
  size_t maxProvidedKeys = 200000;
};

class DHT {
 public:
  // Registers the DHT protocol on `host` and follows its peer events. The
  // host must outlive the DHT.
  static util::Result<std::unique_ptr<DHT>> Create(Host& host, DHTOptions opts);
  ~DHT();
  DHT(const DHT&) = delete;
  DHT& operator=(const DHT&) = delete;

  // Starts routing-table refresh, provider record expiry and republishing,
  // all ending with `lifetime` (or Close).
  util::Status Bootstrap(const util::Context& lifetime);

  // Announces this host as a provider of `key` to the k closest peers.
  // Fails when no peer could be asked or none accepted the record.
  util::Status Provide(const util::Context& ctx, const Cid& key);

  // Calls `found` for each distinct provider of `key` as it arrives (the
  // local store first), until `count` were found, the search ends or `ctx`
  // ends. Returns the providers in arrival order.
  std::vector<AddrInfo> FindProviders(const util::Context& ctx, const Cid& key, size_t count,
                                      const std::function<void(const AddrInfo&)>& found = {});

  // The k closest peers to `key` that answered (a FIND_NODE lookup).
  util::Result<std::vector<PeerId>> GetClosestPeers(const util::Context& ctx, ByteView key);

  // Runs one routing-table refresh now (what the background loop does).
  void RefreshNow(const util::Context& ctx);

  const kad::RoutingTable& RoutingTable() const { return table_; }
  size_t ProviderRecords() const { return providers_.Size(); }

  // Stops the background work and the protocol handler. Idempotent.
  void Close();

 private:
  DHT(Host& host, DHTOptions opts);

  struct LookupResult {
    std::vector<kad::PeerKey> closest;
    bool stopped = false;
  };
  using OnReply = std::function<bool(const kad::PeerKey& from, const kad::Message& reply)>;
  util::Result<LookupResult> runLookup(const util::Context& ctx, const std::string& key,
                                       kad::MessageType type, const OnReply& onReply);
  util::Result<kad::Message> request(const util::Context& ctx, const PeerId& peer,
                                     const kad::Message& req);
  util::Status sendOneWay(const util::Context& ctx, const PeerId& peer, const kad::Message& req);
  void serve(const util::Context& hostLife, StreamPtr s);
  void onPeerEvent(const PeerEvent& ev);
  // Adds every connected peer that announced the DHT protocol to the table;
  // returns how many were new.
  size_t addConnectedPeers();
  void maintain(util::Context ctx);
  void refresh(const util::Context& ctx);
  void republish(const util::Context& ctx);
  void learnPeers(const std::vector<kad::KadPeer>& peers);
  kad::HandlerEnv handlerEnv();
  std::vector<std::string> addrsOf(const kad::PeerKey& p);
  std::vector<std::string> ownAddrs();
  void logRefusal(const PeerId& from, const std::string& what, const util::Error& err);
  // Serves one request of an incoming stream, then hands the stream back to
  // the host until the next one arrives.
  void serveOne(const util::Context& life, StreamPtr& s);

  Host& host_;
  const DHTOptions opts_;
  const PeerId self_;
  const kad::PeerKey selfKey_;
  kad::RoutingTable table_;
  kad::ProviderStore providers_;
  uint64_t subscription_ = 0;
  // Ends on Close: cancels background loops and streams being served.
  std::pair<util::Context, util::CancelFunc> life_;

  std::mutex mu_;
  std::condition_variable_any wake_;  // refresh requested, or closing
  bool refreshWanted_ = false;        // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  size_t activeServes_ = 0;           // guarded by mu_: incoming streams being served
  std::set<std::string> provided_;    // guarded by mu_: multihashes we announce
  std::thread maintainer_;            // guarded by mu_ (started once)

  // Refusals are triggered by remote peers: their lines are rate-limited.
  util::LogLimiter refusals_;
};

// Creates the DHT on the host in server mode with the "/lodestash" prefix and
// starts its bootstrap bound to `lifetime`. Errors: "create dht: %w",
// "bootstrap dht: %w".
util::Result<std::unique_ptr<DHT>> StartDHT(const util::Context& lifetime, Host& host,
                                            util::Log log = {});

}  // namespace lodestash::p2p
