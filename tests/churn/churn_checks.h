// What must hold once a churned network has settled, each check returning
// the problems it found as readable lines (none: it holds).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "churn/ledger_view.h"
#include "client/manifest_store.h"

namespace lodestash::churn {

// The user box's manifests, read and decrypted from its instance folder
// while it runs (the store replaces manifest files whole).
class UserManifests {
 public:
  // Opens the master key of the instance in `instanceDir` with `passphrase`.
  static util::Result<UserManifests> Open(const fs::path& instanceDir,
                                          const std::string& passphrase);

  // Every manifest now on disk.
  util::Result<std::vector<client::ManifestPtr>> List() const { return store_->List(); }

 private:
  explicit UserManifests(std::unique_ptr<client::manifestStore> s) : store_(std::move(s)) {}
  std::shared_ptr<client::manifestStore> store_;
};

// The files of the sync folder: relative path -> content.
std::map<std::string, std::string> ReadSyncFolder(const fs::path& syncDir);

// Every chunk hash the manifests name, without repeats, in manifest order.
std::vector<std::string> KeptChunks(const std::vector<client::ManifestPtr>& manifests);

// The manifests describe exactly the files of the sync folder, each with its
// current size: a deleted file has no manifest, a rewritten one the new size.
std::vector<std::string> FileProblems(const std::vector<client::ManifestPtr>& manifests,
                                      const std::map<std::string, std::string>& files);

// Among the leases of `requester`: every kept chunk has exactly one official
// copy and copies on exactly `peerReplicas` live peers, each under one
// active lease and present in that provider's block folder with the right
// content; no lease is active on a peer gone for good; and no lease is
// active for a chunk that no manifest names.
std::vector<std::string> PlacementProblems(const Ledger& ledger, const std::string& requester,
                                           const std::vector<std::string>& keptChunks,
                                           const Providers& providers, int peerReplicas);

// Providers alive at the end were never penalised: a restart of a few
// seconds must not count as a failure.
std::vector<std::string> PenaltyProblems(const Ledger& ledger, const Providers& providers);

}  // namespace lodestash::churn
