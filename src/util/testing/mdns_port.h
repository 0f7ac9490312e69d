// Keeps the mDNS traffic of one test process to itself: every box a test
// starts, in this process or as a child process, multicasts on a port of
// this test process (LODESTASH_MDNS_PORT), so concurrent tests and the boxes
// a developer runs on the same machine never find each other.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace lodestash::util::testing {

// The port for the test process `testPid`.
inline std::string MdnsPortOf(pid_t testPid) { return std::to_string(21000 + testPid % 10000); }

// Sets LODESTASH_MDNS_PORT for this process unless it is set already. Call
// it before any box starts (for example from a static initializer).
inline void UseOwnMdnsPort() {
  if (!::getenv("LODESTASH_MDNS_PORT"))
    ::setenv("LODESTASH_MDNS_PORT", MdnsPortOf(::getpid()).c_str(), 1);
}

}  // namespace lodestash::util::testing
