// Provider: the answering side of the peer wire protocol inside every box.
// It serves blocks from the attached provider store, records which peer
// stored each block (only that peer may delete it), keeps the signed root
// indexes other boxes publish to it, announces its role and its blocks on
// the DHT, and evicts blocks whose leases at the center ended unpaid.
//
// With a center (and a signing key, without which no requester can open a
// lease here), a block must be paid for: one that no pending or active
// lease names a grace after it arrived is evicted, and the blocks still
// waiting for a lease are bounded per storing peer and in total
// (unleased_blocks.h). A store past that bound first makes the provider list
// its leases again, so an honest store, whose lease is opened before it, is
// served. Without a center no lease exists and every block is kept.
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
#include <set>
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
#include "provider/unleased_blocks.h"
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

// Blocks held without a known lease: per storing peer and in total, and for
// how long. The grace is the center's: it cancels a lease still pending after
// ten minutes, so a block with no live lease by then will never be paid for.
// An honest requester's blocks count here only until the next listing of the
// leases, which a store past a bound brings forward.
inline constexpr UnleasedLimits kUnleasedLimits{
    /*bytesPerPeer=*/int64_t{128} << 20, /*blocksPerPeer=*/1024,
    /*totalBytes=*/int64_t{1} << 30, /*totalBlocks=*/8192, /*grace=*/std::chrono::minutes(10)};
// Of a limited capacity, at most this share (1/n) may be held without a lease.
inline constexpr int64_t kUnleasedShareOfCapacity = 4;
// Listings of the leases brought forward by stores start at least this far
// apart, and each may take this long.
inline constexpr std::chrono::seconds kLeaseListingGap{1};
inline constexpr std::chrono::seconds kLeaseListingTimeout{10};
// Evictions of unleased blocks logged one by one per pass; the rest are
// counted in one line.
inline constexpr size_t kEvictionLogLines = 20;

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
  // Bounds of the blocks held without a lease (tests shrink them).
  UnleasedLimits unleasedLimits = kUnleasedLimits;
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

  // Bytes and blocks held without a known lease, in total and for one peer
  // (base58 ID); zero without a center (tests, benchmarks).
  std::pair<int64_t, size_t> UnleasedUse(const std::string& peer = {}) const;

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
           AnnounceLimits announceLimits, UnleasedLimits unleasedLimits);

  void startBackground();
  void announceRole();
  // Announces every held block once, then runs a catch-up pass whenever
  // announcements were dropped.
  void reannounceLoop();
  // Queues the blocks whose files are no older than `since`; false when the
  // provider is shutting down.
  bool reannounceSince(storage::TimePoint since);
  void evictionLoop();

  // Lists this box's leases at the center and settles the unleased blocks
  // whose grace is over. The caller holds listingGate_.
  util::Result<std::vector<centerapi::LeaseStatus>> listLeasesGated(
      const util::Context& ctx, const std::shared_ptr<storage::BlockStore>& store,
      const std::shared_ptr<unleasedBlocks>& unleased, std::set<std::string>* live);
  // Makes sure a listing begun no earlier than `from` has been taken in;
  // false when none could be made.
  bool listedSince(const util::Context& ctx, storage::TimePoint from);
  // Notes a block a peer stores, or the refusal to answer (handlers.cpp).
  util::Result<bool> admitUnleased(const util::Context& ctx, unleasedBlocks& unleased,
                                   storage::BlockStore& store, const std::string& hash,
                                   const std::string& peer, int64_t bytes);
  // Evicts blocks held without a lease; logs a bounded number of lines.
  struct unleasedBlock {
    std::string hash, why;
  };
  void evictUnleased(storage::BlockStore& store, const std::vector<unleasedBlock>& blocks);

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
  const UnleasedLimits unleasedLimits_;
  // The attached store's blocks without a known lease; null without a center
  // or signing key (no lease can exist then) and before a store is attached.
  std::atomic<std::shared_ptr<unleasedBlocks>> unleased_;
  // One listing of the leases at a time; lastListing_ is when the last began.
  util::Semaphore listingGate_{1};
  storage::TimePoint lastListing_{};  // guarded by listingGate_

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
