/*
 * Compares what the user box claims to store with what exists: its manifests against the sync
 * folder, and the leases of a Ledger against the providers' block folders. UserManifests and
 * ReadSyncFolder fetch the state, KeptChunks boils the manifests down to chunk hashes, and those
 * hashes drive PlacementProblems. The checks share no state and collect problems instead of
 * stopping at the first, so one failing look shows them together.
 */
#include "churn/churn_checks.h"

#include <fmt/format.h>

#include <iostream>
#include <set>

#include "config/config.h"
#include "crypto/cryptostore.h"
#include "crypto/keywrap.h"
#include "e2e/e2e_util.h"

namespace lodestash::churn {

// Only the master key is needed to read manifests, so the wrapped signing key is passed as empty.
// A failed load or unwrap is returned as the error.
util::Result<UserManifests> UserManifests::Open(const fs::path& instanceDir,
                                                const std::string& passphrase) {
  LS_TRY(config::Config cfg, config::Load(instanceDir));
  auto keys = crypto::UnwrapKeys(passphrase, cfg.LocalSalt, cfg.WrappedMasterKey, {});
  if (!keys) return keys.error();
  return UserManifests(std::make_unique<client::manifestStore>(
      instanceDir / "manifests", keys->masterKey, util::Log()));
}

std::map<std::string, std::string> ReadSyncFolder(const fs::path& syncDir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(syncDir)) {
    if (!e.is_regular_file()) continue;
    // Forward slashes on every platform, as in "docs/rewrite.bin", because FileProblems looks
    // these keys up by the manifests' Path.
    files[fs::relative(e.path(), syncDir).generic_string()] = e2e::ReadText(e.path());
  }
  return files;
}

std::vector<std::string> KeptChunks(const std::vector<client::ManifestPtr>& manifests) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& m : manifests) {
    for (const std::string& h : m->ChunkHashes) {
      // insert reports true only for a hash not seen yet: manifests with a, b and b, c give a, b,
      // c.
      if (seen.insert(h).second) out.push_back(h);
    }
  }
  return out;
}

std::vector<std::string> FileProblems(const std::vector<client::ManifestPtr>& manifests,
                                      const std::map<std::string, std::string>& files) {
  std::vector<std::string> problems;
  std::set<std::string> named;
  for (const auto& m : manifests) {
    // Recorded before the checks, so a file with the wrong size is reported once and not again
    // below as having no manifest.
    named.insert(m->Path);
    auto it = files.find(m->Path);
    if (it == files.end()) {
      problems.push_back(fmt::format("{}: deleted, yet the box keeps its manifest ({} chunks)",
                                     m->Path, m->ChunkHashes.size()));
    } else if (static_cast<size_t>(m->Size) != it->second.size()) {
      problems.push_back(fmt::format("{}: the manifest has {} bytes, the file {}", m->Path,
                                     m->Size, it->second.size()));
    }
  }
  for (const auto& [path, data] : files) {
    if (!named.contains(path)) problems.push_back(path + ": in the sync folder without a manifest");
  }
  return problems;
}

namespace {

// The provider's copy of the chunk is there, whole.
bool holds(const fs::path& blocks, const std::string& hash) {
  const fs::path p = blocks / hash;
  if (!fs::exists(p)) return false;
  const std::string data = e2e::ReadText(p);
  // Hashing the content again catches a block file that is cut short or altered: it counts as no
  // copy.
  return crypto::ContentHash(AsBytes(data)) == hash;
}

}  // namespace

std::vector<std::string> PlacementProblems(const Ledger& ledger, const std::string& requester,
                                           const std::vector<std::string>& keptChunks,
                                           const Providers& providers, int peerReplicas) {
  auto name = [&](const std::string& pub) {
    auto it = providers.nameOf.find(pub);
    return it != providers.nameOf.end() ? it->second : "unknown provider " + pub.substr(0, 8);
  };
  // Active leases of the requester: chunk -> provider -> lease IDs.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> active;
  for (const LeaseRow& l : ledger.leases) {
    // Lease IDs are grouped per provider, so that two leases on one provider count as one copy and
    // show up as a duplicate.
    if (l.requester == requester && l.status == "active") active[l.hash][l.provider].push_back(l.id);
  }

  std::vector<std::string> problems;
  const std::set<std::string> kept(keptChunks.begin(), keptChunks.end());
  for (const std::string& hash : keptChunks) {
    const std::string chunk = "chunk " + hash.substr(0, 12);
    int official = 0, peers = 0;
    // For a chunk without active leases, active[hash] adds an empty map: the loop is skipped and
    // both counts stay 0, which is reported below as a missing official copy. The last loop passes
    // over that entry because the hash is in `kept`.
    for (const auto& [provider, ids] : active[hash]) {
      const std::string who = name(provider);
      if (ids.size() > 1) {
        problems.push_back(fmt::format("{}: {} active leases on {} ({})", chunk, ids.size(), who,
                                       fmt::join(ids, " ")));
      }
      // Tested before the block folder: the test gives a lost provider no entry in `blocks`, so it
      // would otherwise be reported as merely holding no copy.
      if (providers.lost.contains(provider)) {
        problems.push_back(fmt::format("{}: lease {} still active on {}, which is gone for good",
                                       chunk, ids.front(), who));
        continue;
      }
      auto blocks = providers.blocks.find(provider);
      if (blocks == providers.blocks.end() || !holds(blocks->second, hash)) {
        problems.push_back(fmt::format("{}: lease {} is active on {}, which holds no copy", chunk,
                                       ids.front(), who));
        continue;
      }
      // The conditional yields a reference, so ++ raises the chosen counter. Only a live provider
      // with a whole copy gets here, once per chunk.
      ++(providers.official.contains(provider) ? official : peers);
    }
    if (official != 1) {
      problems.push_back(fmt::format("{}: {} official copies under active leases, want 1", chunk,
                                     official));
    }
    // With peerReplicas 2, one copy is a problem, two pass silently and three only print the note.
    if (peers < peerReplicas) {
      problems.push_back(fmt::format("{}: {} live peer copies under active leases, want {}", chunk,
                                     peers, peerReplicas));
    } else if (peers > peerReplicas) {
      // A repair by the auditor and the box's own top-up can both replace
      // one lost copy when they meet within one lease listing: a paid extra
      // copy, not a lost one. Shown, not failed, until the two stop racing.
      std::cout << fmt::format("[churn] note: {}: {} live peer copies under active leases, want {}",
                               chunk, peers, peerReplicas)
                << std::endl;
    }
  }
  for (const auto& [hash, byProvider] : active) {
    if (kept.contains(hash)) continue;
    for (const auto& [provider, ids] : byProvider) {
      problems.push_back(fmt::format("chunk {} that no manifest names: lease {} active on {}",
                                     hash.substr(0, 12), fmt::join(ids, " "), name(provider)));
    }
  }
  return problems;
}

std::vector<std::string> PenaltyProblems(const Ledger& ledger, const Providers& providers) {
  std::vector<std::string> problems;
  // `blocks` lists the providers that are up, so a peer killed for good may carry a penalty
  // without being reported.
  for (const auto& [pub, blocks] : providers.blocks) {
    auto rank = ledger.ranks.find(pub);
    if (rank != ledger.ranks.end() && rank->second != 0) {
      problems.push_back(fmt::format("{} is alive but was penalised as failed: rank {}",
                                     providers.nameOf.at(pub), rank->second));
    }
  }
  return problems;
}

}  // namespace lodestash::churn
