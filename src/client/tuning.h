// The client's fixed numbers and its tunable waits and windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "util/context.h"

namespace lodestash::client {

using namespace std::chrono_literals;

// Plaintext bytes per chunk; every chunk but a file's last holds exactly this.
inline constexpr int64_t kChunkSize = int64_t{1} << 20;
// Official replicas every chunk needs (the peer tier needs `replicas`).
inline constexpr int kOfficialReplicaTarget = 1;
// The admission check's candidate attempts and the pause between them.
inline constexpr int kCandidateCheckAttempts = 5;
inline constexpr util::Duration kCandidateCheckRetryDelay = 5s;
inline constexpr int kDefaultCacheRetentionDays = 7;
// Longer retentions are kept this long (a century): for good, in practice.
inline constexpr int64_t kMaxCacheRetentionDays = 36500;
inline constexpr util::Duration kDefaultEconomyInterval = 5min;
// Provider records asked of the DHT: role providers for candidates, holders
// of one chunk for a read.
inline constexpr size_t kRoleProviderRecords = 20;
inline constexpr size_t kHashProviderRecords = 5;

// Waits and windows. The defaults are the program's values; tests shorten
// the waits so that a refusal or a silent peer does not cost them seconds.
struct Tuning {
  util::Duration candidateCheckRetryDelay = kCandidateCheckRetryDelay;
  util::Duration statTimeout = 10s;
  util::Duration officialConnectTimeout = 15s;
  util::Duration roleLookupTimeout = 10s;
  util::Duration roleConnectTimeout = 10s;
  util::Duration reserveTimeout = 15s;
  util::Duration storeTimeout = 30s;
  util::Duration retrieveTimeout = 15s;
  util::Duration dhtLookupTimeout = 15s;
  util::Duration dhtConnectTimeout = 15s;
  // Chunks of one upload being cached and replicated at once; memory grows
  // by about 1 MiB per chunk of the window.
  size_t uploadWindow = 8;
  // Chunks fetched and decrypted ahead of a sequential read (about 2 MiB of
  // memory each).
  size_t readAhead = 4;

  // Periods of Run's background tasks and the sync folder's quiet time.
  util::Duration retryInterval = 15s;
  util::Duration probeInterval = 20s;
  util::Duration cacheRetentionInterval = std::chrono::hours(1);
  util::Duration syncDebounce = 500ms;
  // Deletion: the delete exchange, and connecting to a holder by its ID.
  util::Duration deleteTimeout = 15s;
  util::Duration holderConnectTimeout = 15s;
  // How often upkeep compares the center's list of this box's leases with
  // what it tracks (after a publication, at most this often).
  util::Duration leaseReconcileInterval = 1min;
  // Root index: one push (connect and store) per official node; the
  // sequence probe and the recovery fetch (each a connect and a fetch); the
  // pause between recovery rounds.
  util::Duration rootIndexPushTimeout = 30s;
  util::Duration rootSeqConnectTimeout = 10s;
  util::Duration rootSeqFetchTimeout = 10s;
  util::Duration recoverConnectTimeout = 8s;
  util::Duration recoverFetchTimeout = 8s;
  util::Duration recoverRetryPause = 3s;
};

}  // namespace lodestash::client
