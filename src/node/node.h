// Node: one running box. Start turns an unlocked instance (data directory,
// configuration, master key, signing key) into a box: the peer host, mDNS,
// the rendezvous directory and the DHT, the center client, the provider
// service with its store, the local chunk cache and the storage client.
// The command line and the web UI act on a box only through a Node.
//
//   auto cfg = std::make_shared<config::Config>(*config::Load(dir));
//   auto n = Node::Start(dir, cfg, masterKey, signKey, rendezvousDir, {}, log);
//   (*n)->Status();
//   (*n)->Stop();
//
// Only the identity key and the host can fail Start; every other piece that
// cannot start is logged and the box runs without it (no DHT, no center
// client, no client, no provider store ...). Operations that need a missing
// piece answer ErrClientNotReady, ErrClientRoleNotConfigured or
// ErrCenterNotConfigured.
//
// Threads: every method may be called from any thread at the same time,
// Stop included. The box lock guards the shared configuration record and the
// references to the stores and the client; it is never held across network
// waits, and across disk work only while the local cache is opened. Calls
// into the client and the center client run outside it.
//
// Lifetimes: the Node owns everything it started. Stop ends the box's
// lifetime (the client and its loops, the rendezvous task, the start-up
// self-check) and closes mDNS, the DHT and the host without waiting for the
// tasks; destroying the Node stops it if needed and then waits for its tasks
// and the provider's background work. Readers returned by OpenFile keep the
// client they read through alive on their own.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "centerapi/client.h"
#include "centerapi/types.h"
#include "client/client.h"
#include "client/file_reader.h"
#include "client/interfaces.h"
#include "config/config.h"
#include "node/status.h"
#include "p2p/core/multiaddr.h"
#include "p2p/discovery/mdns.h"
#include "p2p/host/host.h"
#include "p2p/kad/dht.h"
#include "provider/provider.h"
#include "storage/block_store.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace lodestash::node {

using namespace std::chrono_literals;

// Every center operation of a box without a center client.
inline const util::Error ErrCenterNotConfigured =
    util::Error::New("no economy center configured for this instance");
// Client operations while the client did not start.
inline const util::Error ErrClientNotReady = util::Error::New("client not ready");
// Reading operations while the client did not start.
inline const util::Error ErrClientRoleNotConfigured =
    util::Error::New("client role not configured");
// Provider operations of a fetch-only box, which has no provider.
inline const util::Error ErrFetchOnly = util::Error::New("not available on a fetch-only box");

// Deadlines of Start's own tasks.
inline constexpr util::Duration kBootstrapFetchTimeout = 5s;
inline constexpr util::Duration kRegisterTimeout = 15s;
inline constexpr util::Duration kSelfCheckTimeout = 45s;
inline constexpr util::Duration kRendezvousInterval = 5s;
// A fetch-only box (`get`) looks for the others more often, and gives its
// first discovery passes this long to connect before reading starts.
inline constexpr util::Duration kFetchRendezvousInterval = 2s;
inline constexpr util::Duration kFetchDiscoveryWait = 3s;
// The largest bootstrap answer read from the center; a roster is a few KiB.
inline constexpr size_t kMaxBootstrapAnswerBytes = 1 << 20;

// Builds the box's host: by default p2p::NewBoxHost (port claim, all
// interfaces). Tests build loopback hosts instead.
using HostFactory = std::function<util::Result<std::unique_ptr<p2p::Host>>(
    Bytes identityKey, int preferredPort, std::vector<p2p::AddrInfo> staticRelays, util::Log log)>;

// What tests and tools change about a box; the defaults are the program's.
struct Options {
  HostFactory newHost;  // empty: p2p::NewBoxHost
  bool mdns = true;     // tests switch mDNS off so boxes of other tests stay apart
  client::Tuning clientTuning;
  util::Duration bootstrapFetchTimeout = kBootstrapFetchTimeout;
};

// The official bootstrap roster of the center at `centerURL` (unsigned GET of
// centerURL + "/api/v1/bootstrap-peers" under `timeout`). Never fails: an
// empty address gives an empty list without a request; a transport or
// decoding failure is logged ("node: fetch bootstrap peers: %v", "node:
// decode bootstrap peers: %v") and gives an empty list. Entries whose peer
// ID does not parse, and those left without a parsable multiaddr, are
// dropped; unparsable multiaddrs of kept entries are dropped.
std::vector<p2p::AddrInfo> fetchOfficialRosterForBootstrap(
    const std::string& centerURL, const util::Log& log,
    util::Duration timeout = kBootstrapFetchTimeout);

// A center request error (the center's answer with status, message, code)
// found anywhere in err's chain, returned as that error alone, so callers can
// map its status and code; any other error becomes "center unreachable: %w".
util::Error wrapCenterErr(const util::Error& err);

class Node {
 public:
  // Starts the box. cfg is shared with the caller: the settings operations
  // change it in place under the box lock (read it through Config()).
  // signKey: the 64-byte Ed25519 signing key, or nullopt (then no center
  // client). rendezvousDir: empty for none. economyInterval <= 0: the
  // client's and provider's default. Errors: the identity key's and the
  // host's ("create libp2p host: ...", "no free p2p port found ...").
  static util::Result<std::unique_ptr<Node>> Start(const std::filesystem::path& dataDir,
                                                   std::shared_ptr<config::Config> cfg,
                                                   Bytes masterKey, std::optional<Bytes> signKey,
                                                   std::filesystem::path rendezvousDir,
                                                   util::Duration economyInterval, util::Log log,
                                                   Options opts = {});
  // Starts a box that only reads files back (`get`): the host on the
  // configured port (no relays, no bootstrap roster), rendezvous discovery
  // in rendezvousDir (empty: none) every kFetchRendezvousInterval, the local
  // cache, and a client without DHT, signing key or center that runs no
  // background tasks and never syncs the sync folder. No mDNS, DHT, center
  // client or provider: the provider operations answer ErrFetchOnly. Waits
  // kFetchDiscoveryWait, or until ctx ends, for the first discovery passes
  // to connect before it opens the cache. Errors: the identity key's, the
  // host's, and the local cache's as the store gives it.
  static util::Result<std::unique_ptr<Node>> StartForFetch(
      const util::Context& ctx, const std::filesystem::path& dataDir, const config::Config& cfg,
      Bytes masterKey, std::filesystem::path rendezvousDir, util::Log log, Options opts = {});

  // Stops the box if needed, then waits for its tasks.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // ---- settings and maintenance ----
  // Switches the provider role on (capacity offered) or off (capacity 0:
  // nothing new is accepted, stored blocks stay) and saves both values in
  // the configuration. Errors: "capacity must be >= 0", the store's
  // "open provided folder: ...", the save's.
  util::Status SetProviderCapacity(bool enabled, int64_t capacityBytes);
  // Sets how long replicated chunks stay in the local cache (0: 7 days) and
  // saves it. Errors: "retention days must be >= 0", the save's.
  util::Status SetCacheRetentionDays(int64_t days);
  // The client's cache clearing; (0, 0) without a client.
  util::Result<client::evictResult> ClearLocalCache();
  // A snapshot of the box. Never fails.
  node::Status Status();
  // This box's account at the center. ErrCenterNotConfigured without a
  // center client; center errors through wrapCenterErr.
  util::Result<node::EconomyStatus> EconomyStatus(const util::Context& ctx);
  const std::filesystem::path& DataDir() const { return dir_; }
  p2p::Host& Host() { return *h_; }
  // A copy of the configuration record, taken under the box lock.
  config::Config Config() const;
  // Ends the box's lifetime and closes mDNS, the DHT and the host. Does not
  // wait for tasks. Idempotent.
  void Stop();

  // ---- the client (ErrClientNotReady without one) ----
  util::Result<client::FileStatus> UploadFile(const util::Context& ctx, const std::string& name,
                                              client::ByteSource& r, int64_t sizeHint);
  util::Status DeleteFile(const util::Context& ctx, const std::string& path);
  util::Result<int> DeleteFolder(const util::Context& ctx, const std::string& folderPrefix);
  util::Status SyncFileToLocal(const util::Context& ctx, const std::string& path);
  util::Result<int> RecoverFromNetwork(const util::Context& ctx);
  util::Status PublishRootIndexNow(const util::Context& ctx);

  // ---- reading (ErrClientRoleNotConfigured without a client) ----
  util::Status Fetch(const util::Context& ctx, const std::string& rel, client::ByteSink& w);
  // The file written to outPath (created or truncated, 0600; a partly
  // written file stays on error).
  util::Status Fetch(const util::Context& ctx, const std::string& rel,
                     const std::filesystem::path& outPath);
  // The reader keeps its client alive; ctx must outlive it.
  util::Result<std::shared_ptr<client::FileReader>> OpenFile(const util::Context& ctx,
                                                             const std::string& path);
  util::Result<int64_t> FileSize(const std::string& rel);

  // ---- the center (ErrCenterNotConfigured without a center client) ----
  util::Result<centerapi::TokenRequestInfo> RequestTokens(const util::Context& ctx,
                                                          const std::string& kind, int64_t amount);
  util::Result<std::vector<centerapi::TokenRequestInfo>> MyTokenRequests(const util::Context& ctx);
  util::Result<centerapi::LatestReleaseResponse> LatestRelease(const util::Context& ctx,
                                                               const std::string& currentVersion);
  util::Result<std::vector<centerapi::ReleaseInfo>> AllReleases(const util::Context& ctx);
  util::Result<centerapi::TicketInfo> CreateTicket(
      const util::Context& ctx, const std::string& subject, const std::string& body,
      std::optional<centerapi::AttachmentInfo> attachment);
  util::Result<centerapi::TicketInfo> AddTicketMessage(
      const util::Context& ctx, const std::string& ticketID, const std::string& body,
      std::optional<centerapi::AttachmentInfo> attachment);
  util::Result<centerapi::TicketInfo> CloseTicket(const util::Context& ctx,
                                                  const std::string& ticketID);
  util::Result<std::vector<centerapi::TicketInfo>> MyTickets(const util::Context& ctx);

  // ---- the steps (Start and the settings use them; tests call them) ----
  // Opens the provide folder (capacity 0: unlimited) as the provider store.
  // Errors: "open provide folder: %w", ErrFetchOnly.
  util::Status enableProvider(const std::filesystem::path& folder, int64_t capacityBytes);
  // The provider store, opening "provided" in the data directory with
  // capacity 0 on first use. Concurrent first calls end with one store, the
  // same in the Node and in the provider. Errors: "open provided folder:
  // %w", ErrFetchOnly.
  util::Result<std::shared_ptr<storage::BlockStore>> ensureProviderStore();
  // The local chunk cache ("cache", unlimited), opened on first use under the
  // box lock. Error: "open local cache: %w".
  util::Result<std::shared_ptr<storage::BlockStore>> ensureLocalCache();
  // Creates the client and runs it under a child of the box lifetime,
  // replacing (and ending) a previous one.
  util::Status startClient(const std::string& syncFolder, int replicas);

  // The pieces, for tests (null when absent).
  std::shared_ptr<client::Client> clientForTest() const;
  std::shared_ptr<provider::Provider> providerForTest() const { return prov_; }
  bool hasCenterClient() const;
  bool hasDHT() const { return dht_ != nullptr; }

 private:
  Node() = default;

  // The pieces every box starts with: the identify agent, the identity key,
  // the bootstrap roster (when withRoster), the host and the lifetimes.
  static util::Result<std::unique_ptr<Node>> assemble(const std::filesystem::path& dataDir,
                                                      std::shared_ptr<config::Config> cfg,
                                                      Bytes masterKey, bool withRoster,
                                                      util::Log log, Options opts);
  // Runs rendezvous discovery in dir on a task of the box lifetime.
  void startRendezvous(std::filesystem::path dir, util::Duration interval);
  // The local cache, opened on first use; the store's own error.
  util::Result<std::shared_ptr<storage::BlockStore>> openLocalCache();
  // A client over the box's pieces (not running).
  std::shared_ptr<client::Client> newClient(std::shared_ptr<storage::BlockStore> cache,
                                            const std::string& syncFolder, int replicas);

  // Runs fn on a new task that the destructor joins.
  void spawn(std::function<void()> fn);
  std::shared_ptr<client::Client> currentClient() const;
  std::shared_ptr<const centerapi::Client> currentCenter() const;
  // Saves a copy of the configuration outside the box lock.
  util::Status saveConfig(const config::Config& copy);

  std::filesystem::path dir_;
  util::Log log_;
  Options opts_;
  std::unique_ptr<p2p::Host> h_;
  std::shared_ptr<p2p::DHT> dht_;
  std::unique_ptr<p2p::MdnsService> mdnsSvc_;
  // The box lifetime (ended by Stop), and the Node's own (ended by the
  // destructor): tasks that outlive Stop, such as the registration, end with
  // the latter so that destruction never waits for their full deadline.
  util::Context ctx_ = util::Context::Background();
  util::CancelFunc cancel_;
  util::Context objCtx_ = util::Context::Background();
  util::CancelFunc objCancel_;
  Bytes key_;
  std::optional<Bytes> signKey_;
  util::Duration economyInterval_{0};
  std::shared_ptr<provider::Provider> prov_;
  std::chrono::steady_clock::time_point startedAt_;
  std::set<std::string> bootstrapPeerIDs_;

  mutable std::mutex mu_;  // the box lock
  std::shared_ptr<config::Config> cfg_ PT_GUARDED_BY(mu_);
  std::shared_ptr<const centerapi::Client> center_ GUARDED_BY(mu_);
  std::shared_ptr<storage::BlockStore> provStore_ GUARDED_BY(mu_);
  std::shared_ptr<storage::BlockStore> localCache_ GUARDED_BY(mu_);
  std::shared_ptr<client::Client> cl_ GUARDED_BY(mu_);
  util::CancelFunc clCancel_ GUARDED_BY(mu_);

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_ GUARDED_BY(tasksMu_);
  std::atomic<bool> stopped_{false};
};

}  // namespace lodestash::node
