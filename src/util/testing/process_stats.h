// What this process holds right now, from /proc/self/status: resident memory
// and threads. For tests that check a bound under load (memory kept after a
// burst, threads a flood of peers can make the process start).
//
//   long before = ResidentKiB();
//   ... the attack ...
//   EXPECT_LT(ResidentKiB() - before, 32 * 1024);
//   EXPECT_LE(ThreadCount(), threadsBefore + 16);
#pragma once

#include <fstream>
#include <string>

namespace lodestash::util::testing {

// A numeric field of /proc/self/status ("VmRSS", "Threads"); -1 when missing.
inline long ProcStatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

// Resident memory in KiB.
inline long ResidentKiB() { return ProcStatusField("VmRSS"); }
// Threads of this process.
inline long ThreadCount() { return ProcStatusField("Threads"); }

}  // namespace lodestash::util::testing
