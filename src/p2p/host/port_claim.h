// Port claiming between processes of this program on one machine: a port is
// taken by exclusively creating "lodestash-p2p-port-<port>.lock" in the temp
// folder, holding the claimer's process ID. A lock whose process is gone is
// stale and may be replaced. The claim never tests the TCP port itself.
//
// The lock file stays for the life of the process, but a port whose host
// has closed (releasePort) may be claimed again by this same process, so a
// box that is stopped and started again in one process (lock and unlock in
// the web UI) takes its port back instead of using up the range.
// Thread-safe.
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

// One port: exclusive create; else take it back when the lock is this
// process's own and no live host of ours holds it; else replace the lock
// when it is stale.
bool claimPort(const std::filesystem::path& dir, int port);
// The host that claimed `port` has closed: this process may claim it again.
// The lock file is kept, so other processes still see the port as taken.
void releasePort(const std::filesystem::path& dir, int port);
// Creates the lock exclusively and writes this process's ID (no newline).
bool tryCreate(const std::filesystem::path& path);
// True when the lock holds a decimal process ID (white space trimmed) of a
// process that no longer exists. Unreadable or non-numeric locks are live.
bool lockIsStale(const std::filesystem::path& path);
// True when the lock holds this process's ID.
bool lockIsOurs(const std::filesystem::path& path);

}  // namespace lodestash::p2p
