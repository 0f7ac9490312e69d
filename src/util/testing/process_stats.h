// What the test process itself holds, for tests that bound the cost of an
// attack: resident memory, threads, descriptors; and raising the descriptor
// limit for tests that open thousands of connections. Linux only (/proc).
//
//   size_t before = ResidentBytes();
//   ... attack ...
//   EXPECT_LT(ResidentBytes() - before, 64u << 20);
//
// Header-only, for tests.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace lodestash::util::testing {

namespace detail {
inline size_t statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
  }
  return 0;
}
}  // namespace detail

// Resident set size in bytes.
inline size_t ResidentBytes() { return detail::statusField("VmRSS") * 1024; }

// The most resident memory this process has had since it started or since
// the last ResetPeakResident, in bytes: the cost of an attack that frees what
// it took before the test can look.
inline size_t PeakResidentBytes() { return detail::statusField("VmHWM") * 1024; }

// Starts the peak over from the present resident size (false when the
// kernel does not allow it; the peak then stays the process's own).
inline bool ResetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Threads of this process.
inline size_t ThreadCount() { return detail::statusField("Threads"); }

// Open descriptors of this process.
inline size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Raises the soft limit on open descriptors towards `want` (never past the
// hard limit) and returns the limit now in force.
inline size_t RaiseOpenFileLimit(size_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < want) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return static_cast<size_t>(rl.rlim_cur);
}

// Resident memory in KiB.
inline long ResidentKiB() { return static_cast<long>(detail::statusField("VmRSS")); }

}  // namespace lodestash::util::testing
