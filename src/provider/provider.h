// Provider: the answering side of the peer wire protocol inside every box.
// It serves blocks from the attached provider store, records which peer
// stored each block (only that peer may delete it), keeps the signed root
// indexes other boxes publish to it, announces its role and its blocks on
// the DHT, and evicts blocks whose leases at the center ended unpaid.
//
// Without a store it answers stat (provider=false) and the two root index
// exchanges; reserve, store, retrieve and delete are refused with
// "not a provider". Attaching the first store starts the role announcement,
// the re-announcement of held blocks and the eviction loop; they run until
// the Provider is destroyed.
//
// Per-block announcements go through a bounded queue (announce_queue.h):
// those it has to drop are made by a catch-up pass over the blocks stored
// since the first of them, once the queue has room again.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/core/stream.h"
#include "p2p/host/host.h"
#include "protocol/limits.h"
#include "provider/account_cache.h"
#include "provider/announce_queue.h"
#include "provider/interfaces.h"
#include "provider/owner_store.h"
#include "provider/rootindex_store.h"
#include "storage/block_store.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/log.h"
#include "util/semaphore.h"

namespace lodestash::provider {

// Root index exchanges served at once. Each may buffer a message of up to
// 256 MiB (and about three times that while decoding it), so this bounds
// what peers can make the box hold for them; further exchanges wait.
inline constexpr size_t kRootIndexExchangesAtOnce = 2;
// How far before the earliest dropped announcement a catch-up pass starts,
// against clock adjustments between writing a block and noting the drop.
inline constexpr std::chrono::minutes kCatchUpSlack{1};
// Eviction period when none (or a non-positive one) is configured.
inline constexpr std::chrono::seconds kDefaultEconomyInterval{300};

// Reservations one remote peer may hold at once, their bytes (a reservation
// is at most one block), and the reservations of all peers together (about
// 150 bytes of memory each). An honest client reserves one block right
// before storing it, so it holds a few at most.
inline constexpr storage::ReservationLimits kReservationLimits{
    /*perHolder=*/128, /*bytesPerHolder=*/int64_t{128} << 20, /*total=*/65536};

// Root index records kept for other boxes. A box publishes the record of its
// own key, so a peer needs one (a few leave room for a changed key) of at
// most one message; all peers together are held to a total the box can keep
// in memory.
inline constexpr RootIndexLimits kRootIndexLimits{
    /*perPeer=*/4, /*bytesPerPeer=*/protocol::kRootIndexMessageBytes, /*total=*/100000,
    /*totalBytes=*/uint64_t{1} << 30};
// With a center, root index records are kept only for keys that have an
// account there; the answers are remembered this long and this many.
inline constexpr std::chrono::hours kKnownAccountFor{1};
inline constexpr std::chrono::minutes kUnknownAccountFor{1};
inline constexpr size_t kAccountAnswers = 10000;
inline constexpr std::chrono::seconds kAccountCheckTimeout{10};

// Refusals of root index stores for keys the center does not know, or when it
// could not be asked.
inline constexpr std::string_view kErrUnknownAccount = "unknown account";
inline constexpr std::string_view kErrAccountCheck = "account check failed";

// Refusal of a store whose data does not hash to the block name it came with.
inline constexpr std::string_view kErrHashMismatch = "block data does not match its hash";

// What a Provider is built from. host is required; every other piece may be
// left empty.
struct ProviderDeps {
  p2p::Host* host = nullptr;  // must outlive the Provider
  // The provider store and its owner file; null: none yet (SetStore later).
  std::shared_ptr<storage::BlockStore> store;
  std::filesystem::path ownersPath;
  // The file of the root index records kept for other boxes.
  std::filesystem::path rootIndexPath;
  std::shared_ptr<Announcer> dht;       // null: no announcements
  std::shared_ptr<LeaseLister> center;  // null: no eviction loop
  Bytes signPubKey;                     // empty: stat answers carry no key
  util::Duration economyInterval{0};    // <= 0: kDefaultEconomyInterval
  util::Log log;
  // Bounds of the per-block announcements (tests shrink them).
  AnnounceLimits announceLimits;
  // With accounts (the center's), root index records are kept only for keys
  // it knows; null: for every key.
  std::shared_ptr<AccountDirectory> accounts;
  // Bounds of the root index records (tests shrink them).
  RootIndexLimits rootIndexLimits = kRootIndexLimits;
};

class Provider : public std::enable_shared_from_this<Provider> {
 public:
  // Builds the provider, registers the seven stream handlers with the host
  // and, when a store is given, attaches it as SetStore does. Never fails: a
  // root index file that cannot be loaded is logged and started fresh. The
  // handlers stay registered with the host; once the Provider is gone they
  // reset every stream.
  static std::shared_ptr<Provider> New(ProviderDeps deps);

  // Stops the background tasks and waits for them.
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Attaches or replaces the provider store with its owner file. Attaching
  // the first store starts the background tasks; replacing one starts none.
  void SetStore(std::shared_ptr<storage::BlockStore> store,
                const std::filesystem::path& ownersPath);

  std::shared_ptr<storage::BlockStore> Store() const { return store_.load(); }

  // One pass of the eviction loop (run by the loop every economy interval).
  void EvictionPass(const util::Context& ctx);

  // Waits until no per-block announcement waits or runs (tests, benchmarks,
  // orderly shutdown). Returns at once without a DHT.
  void WaitAnnouncements();
  // Counters of the per-block announcements; all zero without a DHT.
  AnnounceStats Announcements() const;

 private:
  // The protocol handlers, one per identifier (handlers.cpp).
  void handleStat(const util::Context& ctx, p2p::Stream& s);
  void handleReserve(const util::Context& ctx, p2p::Stream& s);
  void handleStore(const util::Context& ctx, p2p::Stream& s);
  void handleRetrieve(const util::Context& ctx, p2p::Stream& s);
  void handleDelete(const util::Context& ctx, p2p::Stream& s);
  void handleRootIndexStore(const util::Context& ctx, p2p::Stream& s);
  void handleRootIndexFetch(const util::Context& ctx, p2p::Stream& s);
  // Reads the request; on failure logs "<name> from <peer> READ FAILED",
  // resets the stream and answers false.
  template <class Req>
  bool readRequest(const util::Context& ctx, p2p::Stream& s, const char* name,
                   const std::string& peer, Req* req);

  Provider(std::unique_ptr<rootIndexStore> rootIndex, std::shared_ptr<Announcer> dht,
           std::shared_ptr<LeaseLister> center, std::shared_ptr<AccountDirectory> accounts,
           Bytes signPubKey, util::Duration economyInterval, util::Log log,
           AnnounceLimits announceLimits);

  void startBackground();
  void announceRole();
  // Announces every held block once, then runs a catch-up pass whenever
  // announcements were dropped.
  void reannounceLoop();
  // Queues the blocks whose files are no older than `since`; false when the
  // provider is shutting down.
  bool reannounceSince(storage::TimePoint since);
  void evictionLoop();

  std::atomic<std::shared_ptr<storage::BlockStore>> store_;
  std::atomic<std::shared_ptr<ownerStore>> owners_;
  const std::unique_ptr<rootIndexStore> rootIndex_;
  const std::shared_ptr<Announcer> dht_;
  const std::shared_ptr<LeaseLister> center_;
  // The center's known accounts, remembered; null without a center.
  const std::unique_ptr<accountCache> accounts_;
  const Bytes signPubKey_;
  const util::Duration economyInterval_;
  const util::Log log_;

  // The provider's lifetime: cancelled by the destructor, which ends every
  // background task and every handler still waiting on a stream.
  util::Context life_ = util::Context::Background();
  util::CancelFunc cancel_;

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;  // guarded by tasksMu_

  // Per-block announcements after stores and passes; null without a DHT.
  const std::unique_ptr<announceQueue> announcements_;
  // Slots of the root index exchanges (kRootIndexExchangesAtOnce).
  util::Semaphore rootIndexGate_{kRootIndexExchangesAtOnce};
};

}  // namespace lodestash::provider
