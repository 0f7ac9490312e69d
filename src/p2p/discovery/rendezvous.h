// Rendezvous directory: hosts started from the same instances directory on one
// machine find each other through one small JSON file per running host.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "p2p/host/host.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"

namespace lodestash::p2p {

// One host's entry in the directory, "<peer id>.json".
struct PeerRecord {
  std::string id;
  std::vector<std::string> addrs;
};

// {"id":"...","addrs":[...]} with addrs null when empty.
std::string EncodePeerRecord(const PeerRecord& r);
util::Result<PeerRecord> DecodePeerRecord(std::string_view json);

// Runs until `lifetime` ends: writes this host's record, then every
// `interval` dials the hosts recorded by others and rewrites its own record.
// When the lifetime ends it deletes its own record and returns. Only a
// directory that cannot be created is an error ("create rendezvous dir: %w");
// everything else is logged and retried on the next pass.
util::Status RendezvousDiscovery(const util::Context& lifetime, Host& host,
                                 const std::filesystem::path& dir, util::Duration interval,
                                 const util::Log& log);

namespace rendezvous_internal {
// One pass over the directory (exposed for tests).
void discoverOnce(const util::Context& lifetime, Host& host, const std::filesystem::path& dir,
                  const util::Log& log);
util::Status writeSelfRecord(Host& host, const std::filesystem::path& dir);
}  // namespace rendezvous_internal

}  // namespace lodestash::p2p
