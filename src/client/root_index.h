// RootIndex: the list of every manifest, encrypted under the master key,
// numbered with a rising sequence and signed with the signing key, pushed to
// every official node so that a box rebuilt from its recovery phrase can
// find its files again; and that recovery, which fetches the newest record
// whose signature verifies and restores the manifests missing here. The
// sequence last published is kept in "rootindex_seq.txt" beside the
// manifest folder.
//
// Threads: every method may be called from any thread at the same time.
// Recoveries never overlap (one lock serialises them, held across the
// network waits of a recovery); the digest of the list last accepted has a
// lock of its own, held briefly.
//
// Lifetimes: the core and the candidates must outlive the RootIndex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "client/candidates.h"
#include "client/client_core.h"
#include "client/manifest.h"
#include "client/manifest_store.h"
#include "p2p/core/peer_id.h"
#include "protocol/messages.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"
#include "util/thread_annotations.h"

namespace lodestash::client {

class RootIndex {
 public:
  RootIndex(clientCore& core, Candidates& candidates);
  RootIndex(const RootIndex&) = delete;
  RootIndex& operator=(const RootIndex&) = delete;

  // Publishes the list of manifests to every official node; nil without a
  // signing key, and without contacting anyone when the list is the one
  // last accepted. Errors: "marshal root index payload: %w", "encrypt root
  // index payload: %w", "no official nodes known yet", "root index rejected
  // or unreachable on all %d official node(s)", or the sequence file's write
  // error after a success.
  util::Status PublishRootIndex(const util::Context& ctx,
                                const std::vector<ManifestPtr>& manifests);
  util::Status PublishRootIndex(const util::Context& ctx,
                                const std::vector<FileManifest>& manifests);
  // Lists the manifests ("list manifests: %w") and publishes them.
  util::Status PublishRootIndexNow(const util::Context& ctx);
  // Fetches the newest root index whose signature verifies from the official
  // nodes (retrying until one answers or ctx ends) and saves every listed
  // manifest that is missing or unreadable here; never overwrites or
  // deletes a manifest that loads. Returns how many were restored; (0, nil)
  // when no node answered before ctx ended. Errors: "no signing key for this
  // identity", "decrypt root index payload: %w", "unmarshal root index
  // payload: %w".
  util::Result<int> RecoverFromNetwork(const util::Context& ctx);

  // ---- the steps ----
  // One more than the highest of the stored sequence and every official
  // node's record for this key. Never fails.
  uint64_t nextRootSequence(const util::Context& ctx);
  // The stored sequence; 0 when the file is missing or unreadable.
  uint64_t loadRootSequence() const;
  // Replaces the stored sequence atomically.
  util::Status saveRootSequence(uint64_t seq);
  // The store exchange with one node. Errors: the stream's, or "peer
  // rejected root index store: %s".
  util::Status storeRootIndexOn(const util::Context& ctx, const p2p::PeerId& pid,
                                const protocol::RootIndexStoreRequest& req);
  // The fetch exchange with one node for the record of `pub`.
  util::Result<protocol::RootIndexFetchResponse> fetchRootIndexFrom(const util::Context& ctx,
                                                                    const p2p::PeerId& pid,
                                                                    ByteView pub);
  const std::filesystem::path& rootSeqPath() const { return rootSeqPath_; }

 private:
  clientCore& core_;
  Candidates& candidates_;
  const std::filesystem::path rootSeqPath_;

  std::mutex recoverMu_;  // serialises network recovery

  std::mutex rootIndexLogMu_;
  std::string lastRootIndexSig_ GUARDED_BY(rootIndexLogMu_);
};

}  // namespace lodestash::client
