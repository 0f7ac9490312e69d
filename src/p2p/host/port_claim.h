// Port claiming between processes of this program on one machine: a port is
// taken by exclusively creating "lodestash-p2p-port-<port>.lock" in the temp
// folder, holding the claimer's process ID. A lock whose process is gone is
// stale and may be replaced. The claim never tests the TCP port itself.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"

namespace lodestash::p2p {

// Ports tried from the preferred one on.
inline constexpr int kPortClaimAttempts = 10;

// The lock file of a port in `dir`.
std::filesystem::path PortLockPath(const std::filesystem::path& dir, int port);

// Claims the first free port of preferred .. preferred + attempts - 1 and
// returns it. Fails with "no free p2p port found in range %d-%d".
util::Result<int> findFreePort(const std::filesystem::path& dir, int preferred,
                               int attempts = kPortClaimAttempts);

// One port: exclusive create, else replace the lock when it is stale.
bool claimPort(const std::filesystem::path& dir, int port);
// Creates the lock exclusively and writes this process's ID (no newline).
bool tryCreate(const std::filesystem::path& path);
// True when the lock holds a decimal process ID (white space trimmed) of a
// process that no longer exists. Unreadable or non-numeric locks are live.
bool lockIsStale(const std::filesystem::path& path);

}  // namespace lodestash::p2p
