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
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/host/host.h"
#include "p2p/core/stream.h"
#include "provider/interfaces.h"
#include "provider/owner_store.h"
#include "provider/rootindex_store.h"
#include "storage/block_store.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/log.h"

namespace lodestash::provider {

// Deadline of each DHT announcement.
inline constexpr std::chrono::seconds kAnnounceTimeout{30};
// Eviction period when none (or a non-positive one) is configured.
inline constexpr std::chrono::seconds kDefaultEconomyInterval{300};

// Refusal of a store whose data does not hash to the block name it came with.
inline constexpr std::string_view kErrHashMismatch = "block data does not match its hash";

class Provider : public std::enable_shared_from_this<Provider> {
 public:
  // Builds the provider, registers the seven stream handlers with the host
  // and, when a store is given, attaches it as SetStore does. dht and center
  // may be null; signPubKey may be empty. The handlers stay registered with
  // the host; once the Provider is gone they reset every stream.
  static std::shared_ptr<Provider> New(p2p::Host& host, std::shared_ptr<storage::BlockStore> store,
                                       const std::filesystem::path& ownersPath,
                                       const std::filesystem::path& rootIndexPath,
                                       std::shared_ptr<Announcer> dht,
                                       std::shared_ptr<LeaseLister> center, Bytes signPubKey,
                                       util::Duration economyInterval, util::Log log);

  // Stops the background tasks and waits for them.
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Attaches or replaces the provider store with its owner file. Attaching
  // the first store starts the background tasks; replacing one starts none.
  void SetStore(std::shared_ptr<storage::BlockStore> store, const std::filesystem::path& ownersPath);

  std::shared_ptr<storage::BlockStore> Store() const { return store_.load(); }

  // One pass of the eviction loop (run by the loop every economy interval).
  void EvictionPass(const util::Context& ctx);

  // Waits until every queued per-block announcement has been made (tests,
  // benchmarks, orderly shutdown).
  void WaitAnnouncements();

 private:
  // The protocol handlers, one per identifier (handlers.cpp).
  void handleStat(p2p::Stream& s);
  void handleReserve(p2p::Stream& s);
  void handleStore(p2p::Stream& s);
  void handleRetrieve(p2p::Stream& s);
  void handleDelete(p2p::Stream& s);
  void handleRootIndexStore(p2p::Stream& s);
  void handleRootIndexFetch(p2p::Stream& s);
  // Reads the request; on failure logs "<name> from <peer> READ FAILED",
  // resets the stream and answers false.
  template <class Req>
  bool readRequest(p2p::Stream& s, const char* name, const std::string& peer, Req* req);

  Provider(std::unique_ptr<rootIndexStore> rootIndex, std::shared_ptr<Announcer> dht,
           std::shared_ptr<LeaseLister> center, Bytes signPubKey, util::Duration economyInterval,
           util::Log log);

  void startBackground();
  void announceRole();
  void reannounceAll();
  void evictionLoop();
  void queueAnnouncement(std::string hash);
  void announceWorker();

  std::atomic<std::shared_ptr<storage::BlockStore>> store_;
  std::atomic<std::shared_ptr<ownerStore>> owners_;
  const std::unique_ptr<rootIndexStore> rootIndex_;
  const std::shared_ptr<Announcer> dht_;
  const std::shared_ptr<LeaseLister> center_;
  const Bytes signPubKey_;
  const util::Duration economyInterval_;
  const util::Log log_;

  // The provider's lifetime: cancelled by the destructor, which ends every
  // background task and every handler still waiting on a stream.
  util::Context life_ = util::Context::Background();
  util::CancelFunc cancel_;

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;  // guarded by tasksMu_

  // Per-block announcements after a store, made by a few workers so that a
  // burst of stores does not start a thread per block.
  std::mutex announceMu_;
  std::condition_variable_any announceCv_;
  std::deque<std::string> announceQueue_;  // guarded by announceMu_
  int announceBusy_ = 0;                   // guarded by announceMu_
};

}  // namespace lodestash::provider
