// Releasing chunks that no kept file names any more. A released chunk leaves
// the local cache and every holder, the lease that pays each holder is closed
// at the center whatever the holder answers (a holder that refuses or cannot
// be reached is not paid on for a chunk nobody can read), and its replicas
// are forgotten so that no top-up places it again.
//
// Chunks stop being named in three ways, and this is the one place that
// lets them go:
//   - a file is deleted: its chunks are released at once (release);
//   - a file is replaced by a new version: the old chunks wait until the new
//     version is fully replicated and published, so a box that dies meanwhile
//     still finds the version its published root index names (replaced,
//     then sweep);
//   - an upload was aborted or the box stopped mid-sync: its chunks were
//     placed but no manifest names them; the next upkeep pass finds them
//     among the held chunks (sweep).
// Chunks of an upload that has not saved its manifest yet are claimed by it
// and are never released while the claim lasts.
//
//   auto claim = releaser.claim();
//   claim.add(hash);            // before the chunk is cached or placed
//   ... save the manifest ...   // the claim ends when `claim` goes away
//
// Thread-safety: every method may be called from any thread. Claims, the
// replaced-version queue and the cache deletion of a released chunk share one
// short lock, so a chunk is never removed from the cache while an upload that
// claimed it writes it there; the network and center calls run outside it.
//
// Lifetimes: the replication and billing states and the cache must outlive
// the releaser; the queue of replaced versions lives in memory only (after a
// restart its chunks are found by the sweep as chunks no file names).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/billing_state.h"
#include "client/replication_state.h"
#include "storage/block_store.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace lodestash::client {

// What releasing needs of the network and the center.
struct releaseActions {
  // Asks one holder (base58 peer ID) to delete the chunk, connecting to it
  // first when needed. Required.
  std::function<util::Status(const util::Context&, const std::string& peerID,
                             const std::string& hash)>
      deleteOn;
  // Closes one lease at the center. Empty without a center.
  std::function<util::Status(const util::Context&, const std::string& leaseID)> closeLease;
};

// The hashes every kept manifest names, or the listing's error.
using namedChunksFn = std::function<util::Result<std::unordered_set<std::string>>()>;
// Whether the current version of the file at `path` is fully replicated (true
// as well when the file has no manifest any more).
using settledFn = std::function<bool(const std::string& path)>;

class chunkReleaser {
 public:
  chunkReleaser(replicationState& repl, billingState& billing, storage::BlockStore& cache,
                releaseActions act, util::Log log);
  chunkReleaser(const chunkReleaser&) = delete;
  chunkReleaser& operator=(const chunkReleaser&) = delete;

  // The chunks of one upload in flight; movable, not copyable. Each hash
  // added stays claimed until the claim is destroyed.
  class uploadClaim {
   public:
    uploadClaim(uploadClaim&& o) noexcept;
    uploadClaim& operator=(uploadClaim&&) = delete;
    ~uploadClaim();
    void add(const std::string& hash);

   private:
    friend class chunkReleaser;
    explicit uploadClaim(chunkReleaser* r) : r_(r) {}
    chunkReleaser* r_;
    std::vector<std::string> hashes_;
  };
  uploadClaim claim();

  // Releases each hash now, in order, except those claimed at that moment.
  // Returns how many were released. Failures are logged; a lease that could
  // not be closed stays tracked, and the next sweep closes it.
  int release(const util::Context& ctx, const std::vector<std::string>& hashes);

  // The file at `path` got a new manifest; `oldHashes` are its previous
  // version's chunks, released by a later sweep once that file is settled.
  void replaced(const std::string& path, std::vector<std::string> oldHashes);

  struct sweepResult {
    int replacedChunks = 0;  // chunks of previous versions released
    int orphanChunks = 0;    // chunks no file named, released
  };
  // One upkeep pass, to run after the kept manifests were published. Held
  // chunks (listed in the replication or billing state) that `named` does
  // not return are released, except those claimed and those of a replaced
  // version whose file is not settled yet. A listing error releases nothing
  // and is returned.
  util::Result<sweepResult> sweep(const util::Context& ctx, const namedChunksFn& named,
                                  const settledFn& settled);

  // Replaced versions still waiting (status and tests).
  size_t waitingVersions() const;
  // Whether an upload claims the hash or a replaced version waits with it.
  bool reserved(const std::string& hash) const;

 private:
  void unclaim(const std::vector<std::string>& hashes);
  // Releases one chunk unless it is claimed; false when it was claimed.
  bool releaseOne(const util::Context& ctx, const std::string& hash);

  replicationState& repl_;
  billingState& billing_;
  storage::BlockStore& cache_;
  const releaseActions act_;
  const util::Log log_;

  mutable std::mutex mu_;
  std::map<std::string, int> claims_ GUARDED_BY(mu_);  // hash -> claiming uploads
  // path -> chunks of its replaced versions, waiting for the file to settle
  std::map<std::string, std::set<std::string>> waiting_ GUARDED_BY(mu_);
};

}  // namespace lodestash::client
