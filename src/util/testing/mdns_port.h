// Keeps the mDNS traffic of one test process to itself: every box a test
// starts as a child process multicasts on a port of this test process
// (LODESTASH_MDNS_PORT), so concurrent tests and the boxes a developer runs
// on the same machine never find each other. (Boxes started inside a test
// process run without mDNS.)
#pragma once

#include <unistd.h>

#include <string>

namespace lodestash::util::testing {

// The port for the test process `testPid`.
inline std::string MdnsPortOf(pid_t testPid) { return std::to_string(21000 + testPid % 10000); }

}  // namespace lodestash::util::testing
