// An in-memory index from content hash to the IDs of the leases for that
// hash. The lease bucket is keyed by lease ID only, and opening a lease must
// find an open lease of the same requester, provider and hash: without the
// index that is a walk over every lease ever made, on the single writer.
//
// It holds only what never changes once a lease exists (its ID and hash), so
// it is built once when the ledger opens and then only grows. A lease created
// by a transaction that is rolled back leaves a stale entry, and its lease
// number may later be minted again for another hash; that is why callers read
// every candidate from the store and check it. A candidate list is therefore
// a superset: never a lease missing, possibly some that do not match.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "center/ledger_store.h"
#include "util/thread_annotations.h"

namespace lodestash::center {

class leaseHashIndex {
 public:
  // Adds every record of the lease bucket (records that do not decode are
  // left out: no search can match them). Errors are the store's.
  Status Build(const ReadTxn& tx);

  // Notes a lease; called after its record is written.
  void Add(std::string_view hash, std::string_view leaseID);

  // The IDs that may hold a lease for hash, in byte order of the IDs.
  std::vector<std::string> Candidates(std::string_view hash) const;

  size_t Size() const;

 private:
  static uint64_t fingerprint(std::string_view hash);

  mutable std::mutex mu_;
  // Lease IDs of the usual form "L<number>" are kept as the number; any
  // other ID (none is minted today) is kept whole.
  std::unordered_multimap<uint64_t, uint64_t> numbered_ GUARDED_BY(mu_);
  std::unordered_multimap<uint64_t, std::string> named_ GUARDED_BY(mu_);
};

}  // namespace lodestash::center
